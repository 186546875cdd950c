// Feeds arbitrary bytes to the state-file reader as a whole file in a state
// directory of its own. A set that reads must be written back as its printed
// form and a line end, in text mode, and read again as the same set; a set
// that does not read must refuse to be written and leave the file byte for
// byte as it was. No temporary file may be left behind either way.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzFeed.hpp"
#include "Myr/PrintedValue.hpp"
#include "Myr/Util.hpp"
#include "State.hpp"

using namespace Myr;

namespace {

const char* const kName = "fuzz-state";

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void putBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) std::abort();
}

// Entries of the directory other than "." and "..".
int entryCount(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) std::abort();
    int n = 0;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    closedir(d);
    return n;
}

std::string dataDirectory;

void removeDataDirectory() {
    const std::string state = dataDirectory + "/state";
    ::unlink((state + "/" + kName).c_str());
    ::rmdir(state.c_str());
    ::rmdir(dataDirectory.c_str());
}

// The state directory of a data directory made for this process and removed
// when it ends.
const std::string& stateDirectory() {
    static const std::string dir = [] {
        char base[] = "/tmp/quorvex-fuzz-state-XXXXXX";
        if (!mkdtemp(base)) std::abort();
        dataDirectory = base;
        std::atexit(removeDataDirectory);
        setenv("QUORVEX_DIRECTORY", base, 1);
        return getDirectory("state");
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quietConsole();
    if (size > 50000) return 0;
    const std::string dir = stateDirectory();
    const std::string path = dir + kName;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    putBytes(path, bytes);

    const StateSet set = readStateFile(kName);
    if (!set.ok()) {
        if (runsOrFails([&] { writeStateFile(kName, set); })) std::abort();
        if (fileBytes(path) != bytes) std::abort();
    } else {
        writeStateFile(kName, set);
        if (fileBytes(path) != toTextMode(printValue(set.get()) + "\n")) std::abort();
        const StateSet again = readStateFile(kName);
        if (!again.ok() || again.get() != set.get()) std::abort();
    }
    if (entryCount(dir) != 1) std::abort();
    return 0;
}
