// The translation unit that compiles test_headers.h into the tests' precompiled header.
