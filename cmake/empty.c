/* The shared library is the core library linked whole; CMake wants one source. */
