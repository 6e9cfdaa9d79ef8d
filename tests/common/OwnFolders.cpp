// Every test program keeps its settings file and run folder away from the machine's own
// (/etc/pellix, /run/pellix). ctest gives each test its own (PELLIX_SETTINGS, PELLIX_RUN_DIR; see
// tests/CMakeLists.txt); a test program run by hand, without them, gets a temporary folder of its
// own for both, made before any test runs and removed when the program ends. A test may still set
// either variable to another place while it runs.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

class OwnFolders {
  public:
    OwnFolders() {
        if (IsSet("PELLIX_SETTINGS") && IsSet("PELLIX_RUN_DIR")) return;
        char folder[] = "/tmp/pellix-test-XXXXXX";
        if (mkdtemp(folder) == nullptr) return;
        folder_ = folder;
        owner_ = getpid();
        if (!IsSet("PELLIX_SETTINGS"))
            setenv("PELLIX_SETTINGS", (folder_ + "/PellixServer.ini").c_str(), 1);
        if (!IsSet("PELLIX_RUN_DIR")) setenv("PELLIX_RUN_DIR", (folder_ + "/run").c_str(), 1);
    }
    // Only the process that made the folder removes it (not a child forked from it).
    ~OwnFolders() {
        if (folder_.empty() || getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    OwnFolders(const OwnFolders&) = delete;
    OwnFolders& operator=(const OwnFolders&) = delete;

  private:
    std::string folder_;
    pid_t owner_ = 0;
};

const OwnFolders ownFolders;

}  // namespace
