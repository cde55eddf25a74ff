// The stand-in engine as a program: the helper starts an ELF engine from its sealed memory file, as
// it starts the real engine, and this program then runs the embedded stand-in script with
// `python3 -I`, passing its own arguments on (its argv[0] first).

#include <unistd.h>

#include <string>
#include <vector>

#include "fake_engine_script.hpp"

int main(int argc, char** argv) {
    std::string python = "/usr/bin/python3";
    std::string isolated = "-I";
    std::string command = "-c";
    std::string script(reinterpret_cast<const char*>(k_embedded_bytes), k_embedded_size);
    std::vector<char*> args{python.data(), isolated.data(), command.data(), script.data()};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execve(python.c_str(), args.data(), environ);
    return 127;
}
