#include "update/VersionFile.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <cstdio>
#include <regex>
#include <sstream>

#include "platform/Trace.h"

namespace pt = boost::property_tree;

VersionServerAccount ReadVersionServerAccount(const host::SettingsFile& settings) {
    VersionServerAccount account;
    if (auto user = settings.Get(host::kServerSettingsKey, "VersionServerUser")) {
        account.user = *user;
    }
    if (auto password = settings.Get(host::kServerSettingsKey, "VersionServerPassword")) {
        account.password = *password;
    }
    return account;
}

void checkHostAndPort(const std::string& host, const std::string& port) {
    try {
        (void)boost::lexical_cast<int32_t>(port);
    } catch (const boost::bad_lexical_cast&) {
        throw FTPException("Port must be a number!");
    }
    static const std::regex kHostName("[A-Za-z0-9\\-\\.]+");
    if (!std::regex_match(host, kHostName)) throw FTPException("Hostname is invalid!");
}

std::string downloadVersionsFile(const std::string& host, const std::string& port,
                                 const VersionServerAccount& account, FTPTimeouts timeouts) {
    try {
        checkHostAndPort(host, port);
        FTPClient client(timeouts);
        WriteTrace(TRACE_FLOW, "connecting...");
        client.connect(host, port);
        WriteTrace(TRACE_FLOW, "login...");
        client.login(account.user, account.password);
        WriteTrace(TRACE_FLOW, "moving PASV to get data...");
        std::string passive = client.setPassive();
        return client.getFile("versions.json", passive);
    } catch (const std::exception& error) {
        throw FTPException(error.what());
    }
}

namespace {

// The parser descends once per nesting level: a file that nests deeper than any real version file
// is refused before it is parsed, so that no text can exhaust the stack.
constexpr int kMaxNesting = 32;

bool NestsTooDeep(const std::string& text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxNesting) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

}  // namespace

pt::ptree ParseVersionsFile(const std::string& text) {
    if (text.size() > kMaxDataSize) throw FTPException("Invalid versions file: too long");
    if (NestsTooDeep(text)) throw FTPException("Invalid versions file: nested too deep");
    pt::ptree tree;
    std::istringstream stream(text);
    try {
        pt::read_json(stream, tree);
    } catch (const pt::json_parser_error& error) {
        throw FTPException(std::string("Invalid versions file: ") + error.message());
    }
    return tree;
}

VersionInfo::VersionInfo(const pt::ptree& tree, const std::string& product,
                         const std::string& edition) {
    for (const auto& [key, productNode] : tree) {
        if (!boost::iequals(key, product)) continue;
        const pt::ptree* node = &productNode;
        if (!edition.empty()) {
            node = nullptr;
            for (const auto& [editionKey, editionNode] : productNode) {
                if (boost::iequals(editionKey, edition)) node = &editionNode;  // the last one wins
            }
            // An edition the product does not list: the product counts as not found.
            if (node == nullptr) continue;
        }
        found = true;
        WriteTrace(TRACE_FLOW, "JSon Product %s Edition %s", product.c_str(), edition.c_str());
        for (const auto& [field, value] : *node) {
            if (boost::iequals(field, "version")) {
                versionParts = splitVersion(value);
                std::string joined;
                for (size_t i = 0; i < versionParts.size(); ++i) {
                    joined += (i ? "." : "") + versionParts[i];
                }
                WriteTrace(TRACE_FLOW, "JSon: got version '%s'", joined.c_str());
            } else if (boost::iequals(field, "link")) {
                link = nodeValue(value);
                WriteTrace(TRACE_FLOW, "JSon: got link '%s'", link.c_str());
            }
        }
    }
}

std::vector<std::string> VersionInfo::splitVersion(const pt::ptree& node) {
    std::vector<std::string> parts(1);
    for (char c : node.data()) {
        if (c == '.' || c == ',') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

std::string VersionInfo::nodeValue(const pt::ptree& node) {
    return node.data();
}

bool VersionInfo::isNewerThan(const std::vector<std::string>& other) const {
    size_t count = std::max(versionParts.size(), other.size());
    for (size_t i = 0; i < count; ++i) {
        int32_t mine = i < versionParts.size() ? boost::lexical_cast<int32_t>(versionParts[i]) : 0;
        int32_t theirs = i < other.size() ? boost::lexical_cast<int32_t>(other[i]) : 0;
        if (mine != theirs) return mine > theirs;
    }
    return false;
}

bool dumpPropertyTree(const pt::ptree& node) {
    for (const auto& [key, child] : node) {
        std::printf("%s: %s\n", key.c_str(), child.data().c_str());
        WriteTrace(TRACE_FLOW, "%s: %s", key.c_str(), child.data().c_str());
        dumpPropertyTree(child);
    }
    return true;
}
