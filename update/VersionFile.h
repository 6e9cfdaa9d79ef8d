// The version file of the new-version check: "versions.json" fetched from the version server over
// FTP, read into a tree of keys and values, and the version of one product (and edition) compared
// with the running one.
//
// Nothing the file says is run or opened: its link is only text to show.
//
// Thread safety: the functions keep no state; a VersionInfo is a plain value.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

#include "host/SettingsFile.h"
#include "update/FTPClient.h"

// The account the version server is reached with. The user name is the server's own default; the
// password comes from the settings and is never traced.
struct VersionServerAccount {
    std::string user = "orvelnet-version";
    std::string password;
};

// The account of the settings: "VersionServerUser" and "VersionServerPassword" in the server's
// section, each defaulting to the built-in value (the user "orvelnet-version", no password).
VersionServerAccount ReadVersionServerAccount(const host::SettingsFile& settings);

// Throws FTPException "Port must be a number!" when `port` is not an optional sign followed by
// decimal digits that fit a 32-bit signed number, then "Hostname is invalid!" when `host` is not
// made only of letters, digits, hyphens and dots (at least one).
void checkHostAndPort(const std::string& host, const std::string& port);

// Fetches the text of "versions.json" (empty when the server answers 550). Every failure leaves as
// an FTPException.
std::string downloadVersionsFile(const std::string& host, const std::string& port,
                                 const VersionServerAccount& account, FTPTimeouts timeouts = {});

// Parses the JSON text of the file. Throws FTPException "Invalid versions file: ..." when the text
// is not JSON or is longer than kMaxDataSize.
boost::property_tree::ptree ParseVersionsFile(const std::string& text);

// The version and link of one product (and edition, when not empty) of the parsed file.
class VersionInfo {
  public:
    VersionInfo(const boost::property_tree::ptree& tree, const std::string& product,
                const std::string& edition);

    // The node's value cut at every "." and ",": "7,0,2" and "7.0.2" give the same parts.
    static std::vector<std::string> splitVersion(const boost::property_tree::ptree& node);
    static std::string nodeValue(const boost::property_tree::ptree& node);
    // Whether this version is newer than `other`, comparing the parts as numbers one by one; a
    // missing part counts as 0 ("7.0.1" is newer than "7.0"). A part that is not a decimal number
    // throws boost::bad_lexical_cast.
    bool isNewerThan(const std::vector<std::string>& other) const;

    std::vector<std::string> versionParts;
    std::string link;
    bool found = false;
};

// Writes every key and value of the tree, depth first, to stdout and to the trace; returns true.
bool dumpPropertyTree(const boost::property_tree::ptree& node);
