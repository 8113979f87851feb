// Compiled once to hold the precompiled headers the tests share.
