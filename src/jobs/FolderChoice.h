// What the two folder browsers of the job dialog hand back when their Ok is pressed: the
// folder (always ending in "/"), the wildcard pattern, or the message that refuses a folder
// that does not exist.
#pragma once

#include <QString>

namespace folderchoice {

enum class Purpose {
    TargetFolder, // "Browse for folders": the target folder of a job
    Sources,      // "Browse for folder": a folder and a pattern to save or leave out
};

struct Result {
    bool accepted = false;
    QString folder;  // ending in "/"; empty when refused
    QString message; // the refusal, when not accepted
};

// `selected` is the tree's selected folder, `desktop` the desktop folder (may be empty). The
// desktop folder stands in for a selection it ends with (and for an empty selection). A folder
// is accepted when it is a network path ("\\" or "//" first) or a folder that exists and can be
// listed.
Result AcceptFolder(const QString& selected, const QString& desktop, Purpose purpose);

// The pattern of the wildcard box: "*.*" for an empty box, otherwise the text as typed.
QString WildcardOrDefault(const QString& text);

// The pattern box holds at most this many characters.
inline constexpr int kMaxWildcardLength = 30;

} // namespace folderchoice
