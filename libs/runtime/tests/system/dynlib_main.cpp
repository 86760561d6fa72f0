// A library for the dynamic-library tests, loaded at run time only.
extern "C" __attribute__((visibility("default"))) const char* signature() { return "kst test library 1.0"; }

extern "C" __attribute__((visibility("default"))) int kst_test_add(int a, int b) { return a + b; }
