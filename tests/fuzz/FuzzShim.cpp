// Runs a fuzz target over files and folders of inputs when libFuzzer is not linked in.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Hands the target each file named on the command line and each regular file at any depth below a
// named folder, all in one process, so a target's static state lasts from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// An empty file arrives as size 0 with a pointer that may be null, so the target must test the
// size first.
static int runFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 1;
}

// Arguments that name nothing on disk are skipped and not counted.
int main(int argc, char** argv)
{
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
                if (entry.is_regular_file())
                    count += runFile(entry.path());
        } else if (std::filesystem::exists(arg)) {
            count += runFile(arg);
        }
    }
    std::printf("%d inputs run\n", count);
    return 0;
}
