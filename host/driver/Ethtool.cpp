#include "host/driver/Ethtool.h"

// net/if.h before the kernel headers, which then leave its definitions alone.
#include <net/if.h>
//
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace host::driver {

namespace {

// Puts ifname into a request's name field; false when it does not fit.
bool CopyName(char (&field)[IFNAMSIZ], const char* ifname) {
    size_t length = strnlen(ifname, IFNAMSIZ);
    if (length == IFNAMSIZ) return false;
    memcpy(field, ifname, length + 1);
    return true;
}

bool Ioctl(int fd, const char* ifname, void* data) {
    ifreq request{};
    if (!CopyName(request.ifr_name, ifname)) return false;
    request.ifr_data = static_cast<char*>(data);
    return ioctl(fd, SIOCETHTOOL, &request) == 0;
}

// The feature names of the interface, indexed by feature bit.
bool FeatureNames(int fd, const char* ifname, std::vector<std::string>* names) {
    uint64_t storage[(sizeof(ethtool_sset_info) + sizeof(uint32_t) + 7) / 8] = {};
    auto* sset = reinterpret_cast<ethtool_sset_info*>(storage);
    sset->cmd = ETHTOOL_GSSET_INFO;
    sset->sset_mask = 1ULL << ETH_SS_FEATURES;
    if (!Ioctl(fd, ifname, sset) || sset->sset_mask == 0) return false;
    uint32_t count = sset->data[0];
    if (count == 0 || count > 4096) return false;
    size_t bytes = sizeof(ethtool_gstrings) + size_t{count} * ETH_GSTRING_LEN;
    auto buffer = std::make_unique<uint64_t[]>((bytes + 7) / 8);
    auto* strings = reinterpret_cast<ethtool_gstrings*>(buffer.get());
    strings->cmd = ETHTOOL_GSTRINGS;
    strings->string_set = ETH_SS_FEATURES;
    strings->len = count;
    if (!Ioctl(fd, ifname, strings)) return false;
    names->clear();
    for (uint32_t i = 0; i < count; ++i) {
        const char* name = reinterpret_cast<const char*>(strings->data) + i * ETH_GSTRING_LEN;
        names->emplace_back(name, strnlen(name, ETH_GSTRING_LEN));
    }
    return true;
}

// The requested feature bits, one word per 32 features.
bool RequestedFeatures(int fd, const char* ifname, uint32_t count, std::vector<uint32_t>* words) {
    uint32_t blocks = (count + 31) / 32;
    size_t bytes = sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block);
    auto storage = std::make_unique<uint64_t[]>((bytes + 7) / 8);
    auto* features = reinterpret_cast<ethtool_gfeatures*>(storage.get());
    features->cmd = ETHTOOL_GFEATURES;
    features->size = blocks;
    if (!Ioctl(fd, ifname, features)) return false;
    words->assign(blocks, 0);
    for (uint32_t i = 0; i < blocks; ++i) (*words)[i] = features->features[i].requested;
    return true;
}

bool WriteFeatures(int fd, const char* ifname, uint32_t count, const std::vector<uint32_t>& bits,
                   bool on) {
    if (bits.empty()) return true;
    uint32_t blocks = (count + 31) / 32;
    size_t bytes = sizeof(ethtool_sfeatures) + blocks * sizeof(ethtool_set_features_block);
    auto storage = std::make_unique<uint64_t[]>((bytes + 7) / 8);
    memset(storage.get(), 0, bytes);
    auto* features = reinterpret_cast<ethtool_sfeatures*>(storage.get());
    features->cmd = ETHTOOL_SFEATURES;
    features->size = blocks;
    for (uint32_t bit : bits) {
        if (bit >= count) return false;
        features->features[bit / 32].valid |= 1u << (bit % 32);
        if (on) features->features[bit / 32].requested |= 1u << (bit % 32);
    }
    // A positive answer (ETHTOOL_F_WISH...) still applied what the device allows.
    return Ioctl(fd, ifname, features);
}

}  // namespace

int OpenControlSocket() {
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

bool QueryLinkSpeed(int fd, const char* ifname, uint64_t* bitsPerSecond) {
    // First pass learns the size of the link-mode masks, the second reads the settings.
    uint64_t storage[(sizeof(ethtool_link_settings) + 3 * 127 * sizeof(uint32_t) + 7) / 8] = {};
    auto* settings = reinterpret_cast<ethtool_link_settings*>(storage);
    settings->cmd = ETHTOOL_GLINKSETTINGS;
    uint32_t speed = SPEED_UNKNOWN;
    if (Ioctl(fd, ifname, settings) && settings->link_mode_masks_nwords < 0) {
        int8_t words = static_cast<int8_t>(-settings->link_mode_masks_nwords);
        memset(storage, 0, sizeof storage);
        settings->cmd = ETHTOOL_GLINKSETTINGS;
        settings->link_mode_masks_nwords = words;
        if (Ioctl(fd, ifname, settings)) speed = settings->speed;
    } else {
        ethtool_cmd legacy{};
        legacy.cmd = ETHTOOL_GSET;
        if (Ioctl(fd, ifname, &legacy)) speed = ethtool_cmd_speed(&legacy);
    }
    if (speed == 0 || speed == static_cast<uint32_t>(SPEED_UNKNOWN)) return false;
    *bitsPerSecond = uint64_t{speed} * 1000000ULL;
    return true;
}

bool QueryDriverName(int fd, const char* ifname, std::string* driver) {
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    if (!Ioctl(fd, ifname, &info)) return false;
    *driver = std::string(info.driver, strnlen(info.driver, sizeof info.driver));
    return !driver->empty();
}

bool IsWireless(int fd, const char* ifname) {
    iwreq request{};
    return CopyName(request.ifr_name, ifname) && ioctl(fd, SIOCGIWNAME, &request) == 0;
}

bool IsPromiscuous(int fd, const char* ifname) {
    ifreq request{};
    return CopyName(request.ifr_name, ifname) && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
           (request.ifr_flags & IFF_PROMISC) != 0;
}

bool SetFeatures(int fd, const char* ifname, const std::vector<std::string>& names, bool on,
                 FeatureChange* change) {
    std::vector<std::string> all;
    std::vector<uint32_t> requested;
    if (!FeatureNames(fd, ifname, &all)) return false;
    uint32_t count = static_cast<uint32_t>(all.size());
    if (!RequestedFeatures(fd, ifname, count, &requested)) return false;
    std::vector<uint32_t> bits;
    for (uint32_t bit = 0; bit < count; ++bit) {
        bool isOn = (requested[bit / 32] >> (bit % 32)) & 1;
        for (const auto& name : names)
            if (all[bit] == name && isOn != on) bits.push_back(bit);
    }
    if (!WriteFeatures(fd, ifname, count, bits, on)) return false;
    auto& record = on ? change->onBits : change->bits;
    record.insert(record.end(), bits.begin(), bits.end());
    return true;
}

bool RestoreFeatures(int fd, const char* ifname, const FeatureChange& change) {
    std::vector<std::string> all;
    if (change.bits.empty() && change.onBits.empty()) return true;
    if (!FeatureNames(fd, ifname, &all)) return false;
    uint32_t count = static_cast<uint32_t>(all.size());
    bool ok = WriteFeatures(fd, ifname, count, change.bits, true);
    return WriteFeatures(fd, ifname, count, change.onBits, false) && ok;
}

bool FeatureRequested(int fd, const char* ifname, const char* name, bool* on) {
    std::vector<std::string> all;
    std::vector<uint32_t> requested;
    if (!FeatureNames(fd, ifname, &all)) return false;
    uint32_t count = static_cast<uint32_t>(all.size());
    if (!RequestedFeatures(fd, ifname, count, &requested)) return false;
    for (uint32_t bit = 0; bit < count; ++bit) {
        if (all[bit] == name) {
            *on = (requested[bit / 32] >> (bit % 32)) & 1;
            return true;
        }
    }
    return false;
}

}  // namespace host::driver
