// The translation unit that compiles cmake/library_headers.h into the shared precompiled header.
