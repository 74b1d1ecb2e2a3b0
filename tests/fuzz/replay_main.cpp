// Runs a fuzz target over files without libFuzzer: every file named on the command line, and
// every regular file inside each directory named there. `make test` uses it to replay the
// checked-in corpora (seeds and the inputs of earlier findings) with the ordinary build.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int RunFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int failures = 0, runs = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (::stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            ++failures;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            failures += RunFile(argv[i]);
            ++runs;
            continue;
        }
        DIR* dir = ::opendir(argv[i]);
        if (!dir) {
            ++failures;
            continue;
        }
        while (dirent* e = ::readdir(dir)) {
            const std::string path = std::string(argv[i]) + "/" + e->d_name;
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                failures += RunFile(path);
                ++runs;
            }
        }
        ::closedir(dir);
    }
    std::printf("replayed %d inputs\n", runs);
    return failures == 0 && runs > 0 ? 0 : 1;
}
