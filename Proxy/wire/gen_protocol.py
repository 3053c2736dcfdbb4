#!/usr/bin/env python3
"""Writes the protocol rows of the proxy from the xcb-proto XML descriptions:
per request its opcode, name, fixed size, length rule, swap format, fields
(with id kinds and the constants an id field may hold instead) and
value-list ids by mask bit, and its reply's; per event its
number, fixed size, swap format and fields; per error its code, name and
fields; per struct (the connection set-up's among them) the fields of its
fixed part and their swap format; the framing the XML leaves implicit; and
per id kind the error for an id of it that names nothing.

usage: gen_protocol.py XMLDIRS OUT.h OUT.cpp module...

XMLDIRS is a colon-separated list of folders; each module is read from the
first that holds it (the proxy's own descriptions of extensions xcb-proto
lacks lie in Proxy/wire/protocol). A file MODULE_own.xml found there adds
its requests and structs to the module's (the proxy's own requests of an
extension xcb-proto describes).

Where a message's layout cannot be told by the swap-format letters (a list
in the middle, a union, items of varying size) its row is marked not
expressible and its format covers only what comes before; the hand-written
override table of the wire layer gives the special layout instead.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

BASE_SIZES = {
    "CARD8": 1, "INT8": 1, "BYTE": 1, "BOOL": 1, "char": 1, "void": 1,
    "CARD16": 2, "INT16": 2,
    "CARD32": 4, "INT32": 4, "float": 4,
    "CARD64": 8, "INT64": 8, "double": 8,
}
# The id kinds the proxy translates, by the XML's type name.
ID_KINDS = {
    "WINDOW": "window", "DRAWABLE": "drawable", "PIXMAP": "pixmap", "GCONTEXT": "gc",
    "FONT": "font", "FONTABLE": "fontable", "CURSOR": "cursor", "COLORMAP": "colormap",
    "ATOM": "atom", "VISUALID": "visual",
}
# RENDER's own ids: pictures and glyph sets are translated as the client's
# objects, formats through the RENDER module's format table.
ID_KINDS.update({"PICTURE": "picture", "GLYPHSET": "glyphset", "PICTFORMAT": "pictformat"})
# Extensions' own id types the proxy registers as resources of their kind,
# by module and the XML's type name.
EXTENSION_ID_KINDS = {
    "sync": {"COUNTER": "counter", "ALARM": "alarm", "FENCE": "fence"},
    # MIT-SHM's segments, translated as the server's first head knows them,
    # and XVideo's ports, through the XVideo module's adaptor table.
    "shm": {"SEG": "shmseg"},
    "xv": {"PORT": "port"},
}
# The order of XIdKind (Proxy/wire/xprotocol.h), for the tables indexed by it.
KIND_ORDER = ("none", "window", "drawable", "pixmap", "gc", "font", "fontable", "cursor",
              "colormap", "atom", "visual", "other", "picture", "glyphset", "pictformat",
              "counter", "alarm", "fence", "shmseg", "port")
KEYWORDS = {"class", "delete", "new", "default", "operator", "private", "public", "union",
            "template", "this", "int", "char", "float", "double", "bool", "long", "short",
            "signed", "unsigned", "switch", "case", "for", "while", "do", "if", "else",
            "return", "auto", "register", "struct", "enum", "const", "static", "virtual",
            "explicit", "friend", "inline", "mutable", "namespace", "typename", "using",
            "volatile", "void", "goto", "break", "continue", "sizeof", "throw", "try",
            "catch", "true", "false", "and", "or", "not", "xor", "export", "extern"}


# Where the XML leaves the framing implicit: the header of every error and
# event, the bit of an event's code that says SendEvent made it (the code
# proper is the other seven), the header of every reply, and the status
# byte of a set-up reply.
ERROR_HEADER = (("errorCode", 1), ("sequence", 2))
EVENT_FRAMING = ("namespace Event {",
                 "constexpr uint16_t sequence = 2;",
                 "constexpr uint16_t genericLength = 4; // a GenericEvent's, as a reply's",
                 "constexpr uint16_t size = 32;",
                 "constexpr uint8_t sendEventBit = 0x80;",
                 "}")
# Every reply: its sequence, the length of what follows its 32 bytes in
# 4-byte units, and those 32 bytes.
REPLY_FRAMING = ("namespace Reply {",
                 "constexpr uint16_t sequence = 2;",
                 "constexpr uint16_t length = 4;",
                 "constexpr uint16_t size = 32;",
                 "}")
SETUP_STATUS = ("namespace SetupStatus {",
                "constexpr uint8_t failed = 0;",
                "constexpr uint8_t success = 1;",
                "constexpr uint8_t authenticate = 2;",
                "}")
# The modules whose enums of values are written as constants: an element
# type or an error code a handler names (the others' enums are masks the
# rows already carry).
ENUM_CONSTANT_MODULES = {"xie"}
# The core's errors as its C names and texts call them: Bad and the XML's
# name, two of them shorter.
CORE_ERROR_NAMES = {"Colormap": "Color", "GContext": "GC"}


class Unexpressible(Exception):
    pass


def camel(name):
    parts = name.split("_")
    text = parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])
    return text + "_" if text in KEYWORDS else text


def strip(type_name):
    return type_name.split(":")[-1]


class Types:
    """Sizes, swap formats and id kinds of named types over all modules."""

    def __init__(self):
        self.aliases = {}    # typedef new -> old
        self.xids = set()    # xidtype and xidunion names
        self.structs = {}    # name -> element
        self.enums = {}      # name -> {item: bit}
        self.values = {}     # name -> {item: value}
        self.unions = {}     # xidunion name -> member type names
        self.kinds = {}      # an extension's own id types -> kind

    def add(self, root):
        module = root.get("header")
        for name, kind in EXTENSION_ID_KINDS.get(module, {}).items():
            self.kinds[name] = kind
        for e in root:
            if e.tag == "typedef":
                self.aliases[e.get("newname")] = strip(e.get("oldname"))
            elif e.tag in ("xidtype", "xidunion"):
                self.xids.add(e.get("name"))
                if e.tag == "xidunion":
                    self.unions.setdefault(e.get("name"), [strip(t.text) for t in e.findall("type")])
            elif e.tag == "struct":
                name = e.get("name")
                # A module's struct named like a base type (SYNC's INT64, a
                # pair of 32-bit words) is known by its qualified name.
                if name in BASE_SIZES:
                    name = module + ":" + name
                self.structs.setdefault(name, e)
            elif e.tag == "enum":
                bits, values = {}, {}
                for item in e.findall("item"):
                    bit = item.find("bit")
                    if bit is not None:
                        bits[item.get("name")] = int(bit.text)
                    value = item.find("value")
                    if value is not None:
                        values[item.get("name")] = int(value.text)
                self.enums.setdefault(e.get("name"), bits)
                self.values.setdefault(e.get("name"), values)

    def resolve(self, name):
        if name in self.structs:
            return name  # qualified: the module's own struct
        name = strip(name)
        seen = 0
        while name in self.aliases and seen < 10:
            name = self.aliases[name]
            seen += 1
        return name

    def kind(self, name):
        name = strip(name)
        for _ in range(10):
            if name in ID_KINDS:
                return ID_KINDS[name]
            if name in self.kinds:
                return self.kinds[name]
            if name in self.xids:
                return "other"
            if name not in self.aliases:
                break
            name = self.aliases[name]
        return "none"

    def last_constant(self, field):
        """The largest value an id field's altenum gives a meaning of its own
        (None, PointerRoot, ParentRelative, ...); 0 without one."""
        values = self.values.get(strip(field.get("altenum") or ""), {})
        return max([v for v in values.values() if 0 <= v < 256] or [0])

    def size(self, name):
        """Bytes of a fixed-size type; None for a variable one."""
        name = self.resolve(name)
        if name in BASE_SIZES:
            return BASE_SIZES[name]
        if name in self.xids:
            return 4
        if name in self.structs:
            try:
                end, _, variable = layout(self, list(self.structs[name]), 0)
            except Unexpressible:
                return None
            return None if variable else end
        return None

    def bytes_only(self, name):
        """A struct of bytes and byte lists alone: nothing in it to swap."""
        name = self.resolve(name)
        if name not in self.structs:
            return self.size(name) == 1
        for e in self.structs[name]:
            if e.tag in ("field", "list") and not self.bytes_only(e.get("type")):
                return False
            if e.tag not in ("field", "list", "pad", "doc"):
                return False
        return True

    def format(self, name):
        name = self.resolve(name)
        if name in BASE_SIZES or name in self.xids:
            return {1: "b", 2: "s", 4: "i", 8: "l"}[self.size(name)]
        if name in self.structs:
            return layout(self, list(self.structs[name]), 0)[1]
        raise Unexpressible(name)


def list_format(types, element):
    item = types.resolve(element.get("type"))
    if item == "void":
        raise Unexpressible("items sized by another field")
    size = types.size(item)
    if size is None and types.bytes_only(item):
        return ""  # items of varying size, but nothing in them to swap
    if size is None:
        raise Unexpressible("list of " + item)
    if size == 1:
        return ""
    fmt = types.format(item)
    # Pads may be swapped with their neighbours: an item of 16-bit fields
    # and pads of whole 16-bit units swaps as one array, and so on.
    for letter, width in (("s", 2), ("i", 4), ("l", 8)):
        units = re.sub("p" * width, letter, fmt)
        if set(units) == {letter}:
            return letter.upper()
    return "[" + fmt.replace("p", "b") + "]"


def layout(types, elements, start, fields=None):
    """Lays out fixed fields from `start`: (end, format, variable part), where
    the variable part is None or (kind, element, format)."""
    offset = start
    fmt = ""
    for e in elements:
        tag = e.tag
        if tag in ("doc", "reply", "fd", "required_start_align"):
            continue
        if tag == "pad":
            if e.get("align"):
                align = int(e.get("align"))
                n = (-offset) % align
            else:
                n = int(e.get("bytes"))
            offset += n
            fmt += "p" * n
            continue
        if tag in ("field", "exprfield"):
            size = types.size(e.get("type"))
            if size is None:
                raise Unexpressible("field " + e.get("name"))
            if fields is not None:
                fields.append((e.get("name"), offset, size, types.kind(e.get("type")), e))
            fmt += types.format(e.get("type"))
            offset += size
            continue
        if tag == "list":
            rest = [x for x in elements[elements.index(e) + 1:]
                    if x.tag not in ("doc", "reply", "fd", "required_start_align")]
            item_format = list_format(types, e)
            for x in rest:
                # Anything after a list lies at an offset only the list
                # tells, unless it is swapped the same way as the list.
                if x.tag == "pad" and not item_format:
                    continue
                if x.tag == "list" and list_format(types, x) == item_format and len(item_format) == 1:
                    continue
                raise Unexpressible("after list " + e.get("name"))
            return offset, fmt + item_format, ("list", e, item_format)
        if tag == "switch":
            rest = [x for x in elements[elements.index(e) + 1:] if x.tag not in ("doc", "reply")]
            if rest:
                raise Unexpressible("after switch")
            return offset, fmt + "I", ("switch", e, "I")
        raise Unexpressible(tag)
    return offset, fmt, None


def value_kinds(types, switch, mask_enum):
    """The id kind, the last constant (see Types.last_constant) and the size
    of each mask bit's value; 32 entries each. A value is whole 32-bit words
    (SYNC's 64-bit values are two)."""
    kinds = ["none"] * 32
    constants = [0] * 32
    sizes = [4] * 32
    bits = types.enums.get(strip(mask_enum or ""), {})
    for case in switch.findall("bitcase"):
        ref = case.find("enumref")
        fields = [f for f in case if f.tag == "field"]
        if ref is None or len(fields) != 1:
            raise Unexpressible("value list case")
        bit = bits.get(ref.text)
        if bit is None:
            raise Unexpressible("value bit " + ref.text)
        size = types.size(fields[0].get("type"))
        if size is None or size % 4 or types.format(fields[0].get("type")) != "i" * (size // 4):
            raise Unexpressible("value size")
        kinds[bit] = types.kind(fields[0].get("type"))
        constants[bit] = types.last_constant(fields[0])
        sizes[bit] = size
    return kinds, constants, sizes


def count_of(list_element):
    """The field that counts a list's items, when its length is one field."""
    refs = [c for c in list_element if c.tag not in ("doc",)]
    if len(refs) == 1 and refs[0].tag == "fieldref":
        return refs[0].text
    return None


def first_is_byte(types, elements):
    for e in elements:
        if e.tag in ("doc", "reply", "fd", "required_start_align"):
            continue
        if e.tag == "pad":
            return not e.get("align") and int(e.get("bytes")) >= 1
        if e.tag in ("field", "exprfield"):
            return types.size(e.get("type")) == 1
        return False
    return False


def header_layout(types, elements, header):
    """Splits a message into its header (one byte field or pad at byte 1
    when the message has one) and the rest."""
    elements = [e for e in elements if e.tag not in ("doc", "reply", "fd", "required_start_align")]
    fields = []
    if header == "extension-request":
        end, fmt, var = layout(types, elements, 4, fields)
        return end, "bbs" + fmt, var, fields
    if header == "event-nosequence":
        end, fmt, var = layout(types, elements, 1, fields)
        return end, "b" + fmt, var, fields
    if header == "ge-event":
        end, fmt, var = layout(types, elements, 10, fields)
        return end, "bbsis" + fmt, var, fields
    if header == "error":
        end, fmt, var = layout(types, elements, 4, fields)
        return end, "bbs" + fmt, var, fields
    second = []
    if first_is_byte(types, elements):
        first = elements[0]
        if first.tag == "pad" and int(first.get("bytes")) > 1:
            # A longer pad covers byte 1 and goes on after the header.
            elements = [ET.Element("pad", bytes=str(int(first.get("bytes")) - 1))] + elements[1:]
        else:
            second = [first]
            elements = elements[1:]
    layout(types, second, 1, fields)
    after = {"request": 4, "reply": 8, "event": 4}[header]
    lead = {"request": "bbs", "reply": "bbsi", "event": "bbs"}[header]
    end, fmt, var = layout(types, elements, after, fields)
    return end, lead + fmt, var, fields


def longest_prefix(types, elements, header):
    """The layout of the fixed fields before what cannot be told: they
    still serve, though the rest needs its own layout."""
    elements = [e for e in elements if e.tag not in ("doc", "reply")]
    best = header_layout(types, [], header)
    for n in range(1, len(elements) + 1):
        if elements[n - 1].tag in ("list", "switch"):
            break
        try:
            best = header_layout(types, elements[:n], header)
        except Unexpressible:
            break
    return best


def trim(fmt):
    return fmt.replace("p", "b").rstrip("b")


def c_text(text):
    return '"' + text + '"' if text is not None else "nullptr"


class Writer:
    def __init__(self, types):
        self.types = types
        self.rows = []       # C++ definitions
        self.constants = []  # header lines

    def fields_array(self, symbol, fields):
        if not fields:
            return "nullptr", 0
        lines = ["const XProtocolField %s[] = {" % symbol]
        for name, offset, size, kind, e in fields:
            lines.append('    {"%s", %d, %d, XIdKind::%s, %d},' % (
                name, offset, size, kind, self.types.last_constant(e) if e is not None else 0))
        lines.append("};")
        self.rows.append("\n".join(lines))
        return symbol, len(fields)

    def message(self, symbol, name, number, elements, header, minimum):
        expressible = True
        try:
            end, fmt, var, fields = header_layout(self.types, elements, header)
            # A switch at the end of a reply or event is no value list: the
            # "I" the layout gives it is only a guess.
            expressible = not (var and var[0] == "switch")
        except Unexpressible:
            expressible = False
            end, fmt, var, fields = longest_prefix(self.types, elements, header)
        size = max(end, minimum)
        array, count = self.fields_array(symbol + "Fields", fields)
        self.rows.append('const XProtocolMessage %s = {"%s", %d, %d, "%s", %s, %s, %d};' % (
            symbol, name, number, size, trim(fmt), "true" if expressible else "false", array, count))
        return fields, size, expressible

    def request(self, module, symbol, element, extension, qualified, prefix):
        name = element.get("name")
        elements = [e for e in element if e.tag != "doc"]
        reply = element.find("reply")
        reply_symbol = "nullptr"
        reply_fields = []
        reply_size = 0
        if reply is not None:
            reply_fields, reply_size, _ = self.message(symbol + "Reply", name, 1, list(reply), "reply", 32)
            reply_symbol = "&" + symbol + "Reply"
        expressible = True
        rule, count_offset, count_size, item_size = "exact", 0, 0, 0
        mask_offset, mask_size, mask_bits, kinds, constants, sizes = 0, 0, 0, None, None, None
        try:
            end, fmt, var, fields = header_layout(self.types, elements,
                                                  "extension-request" if extension else "request")
        except Unexpressible:
            expressible = False
            end, fmt, var, fields = longest_prefix(self.types, elements,
                                                   "extension-request" if extension else "request")
            var = ("open", None, "")
        if var:
            rule = "atLeast"
            what, e, _ = var
            by_name = {f[0]: f for f in fields}
            if what == "list":
                counter = count_of(e)
                item = self.types.size(e.get("type"))
                if counter in by_name and item:
                    rule = "counted"
                    count_offset, count_size = by_name[counter][1], by_name[counter][2]
                    item_size = item
            elif what == "switch" and e.find("case") is not None:
                # A switch on a value (a format byte) is no value list: its
                # items follow from that value, which the row cannot tell.
                expressible = False
            elif what == "switch":
                ref = e.find("fieldref")
                mask = by_name.get(ref.text) if ref is not None else None
                try:
                    if mask is None:
                        raise Unexpressible("mask")
                    kinds, constants, sizes = value_kinds(self.types, e, mask[4].get("mask") or mask[4].get("enum"))
                    rule = "valueList"
                    mask_offset, mask_size = mask[1], mask[2]
                    bits = self.types.enums.get(strip(mask[4].get("mask") or ""), {})
                    for case in e.findall("bitcase"):
                        mask_bits |= 1 << bits[case.find("enumref").text]
                except Unexpressible:
                    expressible = False
                    kinds = constants = sizes = None
        end = (end + 3) & ~3  # requests are whole 4-byte units
        array, count = self.fields_array(symbol + "Fields", fields)
        kinds_symbol, constants_symbol = "nullptr", "nullptr"
        if kinds:
            kinds_symbol = symbol + "ValueKinds"
            self.rows.append("const XIdKind %s[32] = {%s};" % (
                kinds_symbol, ", ".join("XIdKind::" + k for k in kinds)))
            constants_symbol = symbol + "ValueConstants"
            self.rows.append("const uint8_t %s[32] = {%s};" % (
                constants_symbol, ", ".join(str(c) for c in constants)))
        sizes_symbol = "nullptr"
        if sizes and any(size != 4 for size in sizes):
            sizes_symbol = symbol + "ValueSizes"
            self.rows.append("const uint8_t %s[32] = {%s};" % (sizes_symbol, ", ".join(map(str, sizes))))
        names_ids = any(f[3] not in ("none", "atom") for f in fields) or \
            any(k not in ("none", "atom") for k in kinds or [])
        self.rows.append(
            'const XProtocolRequest %s::row = {"%s", "%s", %s, %d, XLengthRule::%s, %d, %d, %d, %d, %d, '
            '0x%x, %s, %s, "%s", %s, %s, %d, %s, %s, %s};' % (
                qualified, name, prefix + name, element.get("opcode"), end, rule, count_offset, count_size,
                item_size, mask_offset, mask_size, mask_bits, kinds_symbol, constants_symbol, trim(fmt),
                "true" if expressible else "false", array, count, reply_symbol,
                "true" if names_ids else "false", sizes_symbol))
        return fields, end, reply_fields, reply_size

    def constants_block(self, space, fields, size, extra=None):
        lines = ["namespace %s {" % space]
        seen = set()
        for name, offset, _, _, _ in fields:
            c = camel(name)
            # A field named "size" (MIT-SHM's image size) beside the
            # message's own size constant.
            if c == "size":
                c = "sizeField"
            if c in seen:
                continue
            seen.add(c)
            lines.append("constexpr uint16_t %s = %d;" % (c, offset))
        lines.append("constexpr uint16_t size = %d;" % size)
        if extra:
            lines.extend(extra)
        lines.append("}")
        return lines


def fixed_part(struct):
    """The elements of a struct before its first list or switch: the whole
    struct when it has neither. None when that list has a length of its
    own (the struct is of fixed size, but not laid out here)."""
    elements = []
    for e in struct:
        if e.tag == "list":
            lengths = [c for c in e if c.tag != "doc"]
            if len(lengths) == 1 and lengths[0].tag == "value":
                return None
            break
        if e.tag == "switch":
            break
        elements.append(e)
    return elements


def expand_fixed_lists(types, struct):
    """A struct whose lists all have a fixed count (XVideo's image formats)
    as fields: each list one field of its whole size, swapped item by item.
    None when a list's count is not a number or its items vary."""
    elements = []
    for e in struct:
        if e.tag != "list":
            elements.append(e)
            continue
        lengths = [c for c in e if c.tag != "doc"]
        size = types.size(e.get("type"))
        if len(lengths) != 1 or lengths[0].tag != "value" or size is None:
            return None
        count = int(lengths[0].text)
        for i in range(count):
            # The items after the first are laid out but not named.
            attributes = {"type": e.get("type"), "name": e.get("name")}
            if i:
                attributes["unnamed"] = "1"
            elements.append(ET.Element("field", attributes))
    return elements


def struct_constants(writer, struct):
    """A struct's fixed part: its fields' offsets, its size (the offset of
    what follows, for a struct with a list) and its swap format; a struct
    of lists of fixed counts laid out whole."""
    elements = fixed_part(struct)
    if elements is None:
        elements = expand_fixed_lists(writer.types, struct)
    if elements is None:
        return []
    fields = []
    try:
        end, fmt, _ = layout(writer.types, elements, 0, fields)
    except Unexpressible:
        return []
    if not fields and len(elements) != len(list(struct)):
        return []
    fields = [f for f in fields if f[4] is None or not f[4].get("unnamed")]
    return writer.constants_block(struct.get("name"), fields, end,
                                  ['constexpr const char *swapFormat = "%s";' % trim(fmt)])


def error_constants(writer, name, number, source):
    """An error's fields after its code and sequence, its size and format."""
    end, fmt, _, fields = header_layout(writer.types, [x for x in source if x.tag != "doc"], "error")
    head = [(n, offset, 0, "none", None) for n, offset in ERROR_HEADER]
    return writer.constants_block(name + "Error", head + fields, max(end, 32),
                                  ["constexpr uint8_t number = %d;" % number,
                                   'constexpr const char *swapFormat = "%s";' % trim(fmt)])


def unknown_id_errors(types, errors_by_module):
    """Per id kind, the error an X server answers for an id of it that names
    nothing: the error named as the id's type (BadWindow for a WINDOW,
    RENDER's Picture for a PICTURE), for a union without one its first
    member's (BadFont for a FONTABLE); the core's first. Each is (number,
    extension name or None); (0, None) for a kind that has none."""
    type_of = {kind: name for name, kind in ID_KINDS.items()}
    for kinds in EXTENSION_ID_KINDS.values():
        type_of.update({kind: name for name, kind in kinds.items()})
    found = []
    for kind in KIND_ORDER:
        name, error = type_of.get(kind), (0, None)
        while name:
            # Named as the type (RENDER's Picture) or with "Bad" (XVideo's BadPort).
            for extension, errors in errors_by_module:
                hit = next((c for c in (name.upper(), "BAD" + name.upper()) if c in errors), None)
                if hit:
                    error = (errors[hit], extension)
                    break
            if error[0] or name not in types.unions:
                break
            name = types.unions[name][0]
        found.append(error)
    return found


def find(directories, module):
    for d in directories:
        path = os.path.join(d, module + ".xml")
        if os.path.exists(path):
            return path
    return None


def load(directories, module):
    return ET.parse(find(directories, module)).getroot()


def main():
    directories, out_h, out_cpp = sys.argv[1].split(":"), sys.argv[2], sys.argv[3]
    modules = [m for m in sys.argv[4:] if find(directories, m)]
    types = Types()
    roots = {}
    for m in modules:
        roots[m] = load(directories, m)
        if find(directories, m + "_own"):
            for e in load(directories, m + "_own"):
                if e.tag in ("request", "struct"):
                    roots[m].append(e)
    imported = {}
    for root in list(roots.values()):
        for i in root.findall("import"):
            if i.text not in roots and i.text not in imported:
                imported[i.text] = load(directories, i.text)
    # The core first, so its names win over an extension's.
    for root in ([roots["xproto"]] if "xproto" in roots else []) + list(roots.values()) + list(imported.values()):
        types.add(root)
    writer = Writer(types)
    core_errors = {e.get("name"): e for e in roots["xproto"].findall("error")} if "xproto" in roots else {}
    header = []
    module_rows = []
    for m in modules:
        root = roots[m]
        extension = root.get("extension-xname")
        # The core's names stand alone, an extension's under xext.
        space = "xproto" if m == "xproto" else "xext::" + m
        header.append("namespace %s {" % space)
        # Structs (COLORITEM, POINT, the set-up's SCREEN, ...) get their field
        # offsets too, for the items of a request's list and the blocks of
        # the connection set-up.
        for e in root.findall("struct"):
            header.extend(struct_constants(writer, e))
        if m == "xproto":
            header.extend(EVENT_FRAMING + REPLY_FRAMING + SETUP_STATUS)
        if m in ENUM_CONSTANT_MODULES:
            for e in root.findall("enum"):
                header.append("namespace %s {" % e.get("name"))
                for item in e.findall("item"):
                    value = item.find("value")
                    if value is not None:
                        header.append("constexpr uint16_t %s = %s;" % (camel(item.get("name")), value.text))
                header.append("}")
        requests = []
        for e in root.findall("request"):
            symbol = "%s_%s" % (m, e.get("name"))
            qualified = "%s::%s" % (space, e.get("name"))
            fields, size, reply_fields, reply_size = writer.request(
                m, symbol, e, extension, qualified, root.get("extension-name", "") if extension else "")
            header.extend(writer.constants_block(e.get("name"), fields, size,
                                                 ["constexpr uint8_t opcode = %s;" % e.get("opcode"),
                                                  "extern const XProtocolRequest row;"]))
            if e.find("reply") is not None:
                header.extend(writer.constants_block(e.get("name") + "Reply", reply_fields, reply_size))
            requests.append(qualified + "::row")
        events = []
        elements = {e.get("name"): e for e in root.findall("event")}
        for e in root:
            if e.tag not in ("event", "eventcopy"):
                continue
            source = elements.get(e.get("ref")) if e.tag == "eventcopy" else e
            if source is None:
                continue
            symbol = "%s_%sEvent" % (m, e.get("name"))
            kind = "event"
            if source.get("xge") == "true":
                kind = "ge-event"
            elif source.get("no-sequence-number") == "true":
                kind = "event-nosequence"
            fields, size, _ = writer.message(symbol, e.get("name"), int(e.get("number")),
                                             [x for x in source if x.tag != "doc"], kind,
                                             32)
            header.extend(writer.constants_block(e.get("name") + "Event", fields, size,
                                                 ["constexpr uint8_t number = %s;" % e.get("number")]))
            events.append(symbol)
        errors = []
        own = {e.get("name"): e for e in root.findall("error")}
        for e in root:
            if e.tag not in ("error", "errorcopy"):
                continue
            name, number = e.get("name"), int(e.get("number"))
            # A copy may name an error of the core (MIT-SHM's BadSeg a Value).
            source = (own.get(e.get("ref")) or core_errors.get(e.get("ref"))) if e.tag == "errorcopy" else e
            if source is not None and number >= 0:
                header.extend(error_constants(writer, name, number, source))
            full = "Bad" + CORE_ERROR_NAMES.get(name, name) if m == "xproto" else \
                root.get("extension-name", "") + name
            errors.append((name, number, full))
        header.append("}")
        for kind, items in (("Requests", requests), ("Events", events)):
            writer.rows.append("const %s *const %s_%s[] = {%s};" % (
                "XProtocolRequest" if kind == "Requests" else "XProtocolMessage", m, kind,
                ", ".join("&" + s for s in items) or "nullptr"))
        writer.rows.append("const XProtocolError %s_Errors[] = {%s};" % (
            m, ", ".join('{"%s", %d, "%s"}' % e for e in errors) or "{nullptr, 0, nullptr}"))
        module_rows.append('    {"%s", %s, %s_Requests, %d, %s_Events, %d, %s_Errors, %d},' % (
            m, c_text(extension), m, len(requests), m, len(events), m, len(errors)))

    # Every module's errors by upper-case name, the core's first.
    errors_by_module = [
        (roots[m].get("extension-xname"),
         {e.get("name").upper(): int(e.get("number")) for e in roots[m] if e.tag in ("error", "errorcopy")})
        for m in sorted(roots, key=lambda m: m != "xproto")]
    writer.rows.append("const XUnknownIdError xUnknownIdErrors[%d] = {%s};" % (
        len(KIND_ORDER), ", ".join("{%d, %s}" % (n, c_text(x)) for n, x in unknown_id_errors(types, errors_by_module))))

    with open(out_h, "w") as f:
        f.write("// Generated by Proxy/wire/gen_protocol.py from the xcb-proto XML: do not edit.\n")
        f.write("// Field offsets and fixed sizes, named after the XML's fields (camel case):\n")
        f.write("// xproto::CreateGC::drawable, xproto::GetPropertyReply::format,\n")
        f.write("// xproto::SCREEN::rootVisual, xproto::ValueError::badValue,\n")
        f.write("// xext::xinerama::GetScreenSize::screen, ...\n")
        f.write("#pragma once\n\n#include <cstdint>\n\nstruct XProtocolRequest;\n\n")
        f.write("\n".join(header) + "\n")
    with open(out_cpp, "w") as f:
        f.write("// Generated by Proxy/wire/gen_protocol.py from the xcb-proto XML: do not edit.\n")
        f.write('#include "Proxy/wire/xprotocol.h"\n\n')
        f.write("\n".join(writer.rows) + "\n\n")
        f.write("const XProtocolModule xProtocolModules[] = {\n")
        f.write("\n".join(module_rows) + "\n};\n")
        f.write("const uint32_t xProtocolModuleCount = %d;\n" % len(module_rows))


if __name__ == "__main__":
    main()
