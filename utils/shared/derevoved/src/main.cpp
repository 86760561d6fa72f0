#include "loader/startup.h"

int main(int argc, char** argv) { return loader::entry(argc, argv); }
