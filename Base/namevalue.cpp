#include "Base/namevalue.h"

#include "Base/valuetext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

const char *skipBlanks(const char *p) {
  while (*p && isBlank(*p))
    ++p;
  return p;
}

// Whether the character at `p` is preceded by an odd number of backslashes
// (not looking before `start`).
bool isEscaped(const char *start, const char *p) {
  size_t n = 0;
  while (p > start && p[-1] == '\\') {
    --p;
    ++n;
  }
  return n % 2 == 1;
}

// Two backslashes in a row become one; an unpaired one stays.
void halveBackslashes(std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\')
      ++i;
  }
  text.swap(out);
}

size_t trailingBackslashes(const std::string &line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\')
    ++n;
  return n;
}

// One physical line without its line feed; false at the end of the file.
bool readPhysicalLine(FILE *file, std::string &line, bool &tooLong) {
  line.clear();
  tooLong = false;
  int c;
  bool any = false;
  while ((c = getc(file)) != EOF) {
    any = true;
    if (c == '\n')
      return true;
    if (line.size() < nameValueLineMax)
      line += static_cast<char>(c);
    else
      tooLong = true;
  }
  return any;
}

Error parseLogicalLine(const std::string &line, uint32_t number, NameValueCallback callback, Word data) {
  const char *cursor = line.c_str();
  while (*skipBlanks(cursor)) {
    char *name = nullptr;
    char *value = nullptr;
    if (Error e = string2nameValuePair(&cursor, &name, &value))
      return e;
    Error e = *name ? callback(name, value, number, data) : nullptr;
    free(name);
    free(value);
    if (e)
      return e;
  }
  return nullptr;
}

Error tooLongLine(uint32_t number, const char *path) {
  return newError("Line %u of '%s' is longer than %zu characters", number, path, nameValueLineMax);
}

} // namespace

Error string2nameValuePair(const char **cursor, char **name, char **value) {
  *name = nullptr;
  *value = nullptr;
  const char *p = skipBlanks(*cursor);
  const char *nameStart = p;
  while (*p && *p != '=' && !isBlank(*p))
    ++p;
  std::string nameText(nameStart, p);
  std::string valueText;
  // Whitespace after the name: an '=' there still belongs to this pair,
  // anything else begins the next one and this one has no value.
  p = skipBlanks(p);
  if (*p == '=') {
    p = skipBlanks(p + 1);
    if (*p == '"') {
      const char *start = ++p;
      while (*p && !(*p == '"' && !isEscaped(start, p)))
        ++p;
      for (const char *q = start; q < p; ++q) {
        if (*q == '\\' && q + 1 < p && q[1] == '"')
          continue; // the backslash before a quote stands for the quote alone
        valueText += *q;
      }
      if (*p == '"')
        ++p;
    } else {
      const char *start = p;
      while (*p && !isBlank(*p))
        ++p;
      valueText.assign(start, p);
    }
    halveBackslashes(valueText);
  }
  *cursor = skipBlanks(p);
  *name = strdup(nameText.c_str());
  *value = strdup(valueText.c_str());
  if (!*name || !*value) {
    free(*name);
    free(*value);
    *name = *value = nullptr;
    return outOfMemoryError();
  }
  return nullptr;
}

Error readConfigurationFile(const char *path, NameValueCallback callback, Word data) {
  bool standardInput = path[0] == '-' && path[1] == 0;
  FILE *file = nullptr;
  if (standardInput)
    file = stdin;
  else if (strlen(path) < nameValuePathMax)
    file = fopen(path, "re");
  else
    errno = ENAMETOOLONG;
  if (!file)
    return newError("Can't open file '%s': %s", path, describeErrno(errno));
  std::string line, next;
  uint32_t number = 0;
  bool tooLong = false;
  Error e = nullptr;
  while (!e && readPhysicalLine(file, line, tooLong)) {
    ++number;
    if (tooLong) {
      e = tooLongLine(number, path);
      break;
    }
    if (!line.empty() && line[0] == '#')
      continue;
    while (!e && trailingBackslashes(line) % 2 == 1) {
      line.back() = ' ';
      if (!readPhysicalLine(file, next, tooLong)) {
        e = newError("Unexpected end of file");
        break;
      }
      ++number;
      size_t start = 0;
      while (start < next.size() && isBlank(next[start]))
        ++start;
      if (tooLong || line.size() + next.size() - start > nameValueLineMax)
        e = tooLongLine(number, path);
      else
        line.append(next, start, std::string::npos);
    }
    if (!e)
      e = parseLogicalLine(line, number, callback, data);
  }
  if (!standardInput)
    fclose(file);
  return e;
}

char *createNameValueString(const char *name, const char *value, uint32_t indentation) {
  size_t n = strlen(name);
  size_t v = strlen(value);
  if (n == 0 || (indentation == 0 && name[0] == '#'))
    return nullptr;
  for (const char *p = name; *p; ++p)
    if (isBlank(*p) || *p == '=' || *p == '"')
      return nullptr;
  bool quoted = n + v + 3 >= 76;
  for (const char *p = value; *p; ++p) {
    if (*p == '\n' || *p == '\r')
      return nullptr;
    if (isBlank(*p) || *p == '"' || *p == '\\')
      quoted = true;
  }
  auto indent = [](std::string &out, size_t columns) {
    out.append(columns / 8, '\t');
    out.append(columns % 8, ' ');
  };
  std::string out;
  indent(out, indentation);
  out += name;
  out += '=';
  if (!quoted) {
    out += value;
    return strdup(out.c_str());
  }
  out += '"';
  // The reader turns a break back into the one blank it replaced and drops
  // the next line's leading whitespace, so a line breaks only at a blank
  // that a non-blank follows.
  size_t column = indentation + n + 2;
  size_t room = column < 75 ? 75 - column : 0;
  auto breakable = [&](size_t i) { return value[i] == ' ' && i + 1 < v && !isBlank(value[i + 1]); };
  size_t lineStart = 0;
  size_t logical = indentation + n + 3; // the line as the reader joins it
  for (size_t i = 0; i < v; ++i) {
    if (breakable(i)) {
      size_t next = i + 1;
      while (next < v && !breakable(next))
        ++next;
      if (next - lineStart > room && i > lineStart) {
        out += "\\\n";
        indent(out, column);
        lineStart = i + 1;
        ++logical;
        continue;
      }
    }
    if (value[i] == '"' || value[i] == '\\') {
      out += '\\';
      ++logical;
    }
    out += value[i];
    ++logical;
  }
  out += '"';
  if (logical > nameValueLineMax)
    return nullptr;
  return strdup(out.c_str());
}
