#include "files/file_set.h"

#include <algorithm>
#include <vector>

#include "files/file_io_shared.h"

namespace pfx::file_layer {

namespace {

using Kind = SetMember::Kind;

// Makes every file of the set complete beside its target before anything is touched, so that a failure here
// changes nothing. Each folder is looked through for stale temporary files once, told apart by what the system
// says it is rather than by the spelling of its path.
std::vector<std::unique_ptr<SetMember>> prepare_all(SetSystem& system, std::span<const OutputFile> files,
                                                    WriteWarnings& warnings)
{
    std::vector<std::unique_ptr<SetMember>> members;
    members.reserve(files.size());
    std::vector<FolderIdentity> swept;
    try {
        for (const OutputFile& file : files) {
            SetMember& member = *members.emplace_back(system.locate(file));
            if (member.kind() == Kind::through)
                continue;
            const std::optional<FolderIdentity> folder = member.folder();
            if (!folder || std::find(swept.begin(), swept.end(), *folder) == swept.end()) {
                member.sweep_folder();
                if (folder)
                    swept.push_back(*folder);
            }
            member.prepare(file.bytes, file.access);
            if (member.kind() == Kind::replaced && member.links() > 1)
                warnings.push_back(other_links_warning(file.path, member.links()));
        }
    } catch (const FileError& failure) {
        throw set_left_unchanged(failure);
    }
    return members;
}

// Puts back what the set replaced before `failed` (newest first) and removes what it created, then fails naming
// the file that could not be put in place, `reason` and what could not be undone.
[[noreturn]] void undo_and_fail(std::span<const std::unique_ptr<SetMember>> members, std::span<const OutputFile> files,
                                std::size_t failed, const std::string& reason)
{
    std::string not_restored;
    for (std::size_t index = failed; index-- > 0;) {
        if (members[index]->kind() != Kind::through && !members[index]->undo())
            not_restored += (not_restored.empty() ? "\"" : ", \"") + path_text(files[index].path) + "\"";
    }
    for (const std::unique_ptr<SetMember>& member : members)
        member->drop_old();
    fail("write", files[failed].path,
         reason + (not_restored.empty() ? "; the files of the set already replaced were put back as they were"
                                        : "; these files of the set could not be put back: " + not_restored));
}

}  // namespace

FileSetOutcome write_set(SetSystem& system, std::span<const OutputFile> files,
                         std::span<const std::filesystem::path> obsolete)
{
    FileSetOutcome outcome;
    const std::vector<std::unique_ptr<SetMember>> members = prepare_all(system, files, outcome.warnings);
    // Targets that are not regular files take their bytes once every temporary file is complete.
    for (std::size_t index = 0; index < members.size(); ++index) {
        if (members[index]->kind() == Kind::through)
            members[index]->write_through(files[index].bytes);
    }

    const std::unique_ptr<SetBeingPlaced> placing = system.begin_placing();
    if (!files.empty() && system.discarded())
        fail("write", files.front().path, std::string(discarded_reason));
    for (const std::unique_ptr<SetMember>& member : members) {
        if (member->kind() == Kind::replaced)
            member->keep_old();
    }
    for (std::size_t index = 0; index < members.size(); ++index) {
        if (members[index]->kind() == Kind::through)
            continue;
        if (const std::optional<std::string> refused = members[index]->put_in_place())
            undo_and_fail(members, files, index, *refused);
    }
    for (const std::unique_ptr<SetMember>& member : members) {
        member->drop_old();
        if (member->kind() != Kind::through)
            member->settle();
    }

    // Only now that the new set is complete do files of the old one go.
    for (const std::filesystem::path& path : obsolete) {
        const Removal removal = system.remove_obsolete(path);
        if (removal.result == Removal::Result::removed)
            outcome.removed.push_back(path);
        else if (removal.result == Removal::Result::failed)
            outcome.warnings.push_back({WriteWarning::Kind::not_removed, path,
                                        "could not remove \"" + path_text(path) + "\": " + removal.reason});
    }
    return outcome;
}

}  // namespace pfx::file_layer
