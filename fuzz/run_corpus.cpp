// Runs a fuzz target's entry point over files and folders of inputs, as an ordinary test: the seed corpus and
// every input that once made a target fail.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char* argv[])
{
    namespace fs = std::filesystem;
    std::size_t count = 0;
    for (int index = 1; index < argc; ++index) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[index])) {
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(argv[index])) {
                if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
                    files.push_back(entry.path());
            }
        } else {
            files.emplace_back(argv[index]);
        }
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    std::printf("%zu inputs run\n", count);
    return count > 0 ? 0 : 1;
}
