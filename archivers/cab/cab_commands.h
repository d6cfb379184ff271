// The command layer of the CAB library: parsing a command line and carrying out the add,
// extract and test commands. The exported functions in cab_api.cpp call into it.
#pragma once

#include "cab_writer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cab {

enum class Verb { None, Add, Extract, Test };

struct Command {
    Verb verb = Verb::None;
    bool overwrite = false;     // -o
    bool keepExisting = false;  // -n
    bool junkPaths = false;     // -j
    bool recurse = false;       // -r
    Method method = Method::Mszip;
    int windowBits = 21;
    std::vector<std::string> storePatterns; // -zs
    std::vector<std::string> excludes;      // -ze
    std::string archive;
    std::vector<std::string> sources;       // add
    std::string target;                     // extract: target folder ("" = current folder)
    std::string pattern = "*.*";            // extract / test
};

// Parses a command line. Returns 0 or ARC_ERROR_COMMAND_NAME (with a message in error).
int ParseCommand(std::string_view line, Command& command, std::string& error);

// Whether an entry name (either separator) matches an extraction or listing pattern:
// a pattern with a separator is matched against the whole name, part by part; a pattern
// without separator but with a wildcard against the name's last part, at any depth; a plain
// name against the whole name. Letters are compared without regard to case.
bool EntryMatches(std::string_view pattern, std::string_view entryName);

// Runs a parsed command; the report collects one line per file and the errors.
int RunCommand(const Command& command, std::string& report, const CabLimits& limits = {});

// Copies a report into the caller's buffer, NUL-terminated. When it does not fit, the start
// and the end are kept (an error line is always at the end) and "...\n" marks the cut.
void CopyReport(const std::string& report, char* output, uint32_t size);

} // namespace cab
