#include "korvelant/desktop/shell/run.hpp"

int main(int argc, char** argv) { korvelant::desktop::run(argc, argv); }
