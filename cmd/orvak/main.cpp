#include "cmd/main.h"

int main(int argc, char** argv) { return orvak::orvakcmd::Main(argc, argv); }
