// Child program for the process runner tests.
//   args  prints each of its arguments on a line of its own
//   fds   prints the number of each descriptor it holds open, one a line
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "args") == 0) {
        for (int i = 2; i < argc; ++i)
            std::printf("%s\n", argv[i]);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "fds") == 0) {
        DIR* dir = opendir("/proc/self/fd");
        if (dir == nullptr)
            return 2;
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(dir))
                std::printf("%s\n", entry->d_name);
        }
        closedir(dir);
        return 0;
    }
    return 3;
}
