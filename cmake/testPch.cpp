// The program that owns the tests' precompiled header; every test program
// reuses the header it builds (see tamric_test_pch in TamricHelpers.cmake).
int main() { return 0; }
