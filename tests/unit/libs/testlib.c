/* A small library for the loader's tests, built twice under two names: each
   copy answers its own name, so a test sees which file a name reached. */
#ifndef TESTLIB_NAME
#error "built with TESTLIB_NAME"
#endif

const char *testLibraryName(void) { return TESTLIB_NAME; }
int testLibraryAdd(int a, int b) { return a + b; }
