#include "audit/bundle_tree.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace pfx::audit {

namespace {

namespace fs = std::filesystem;

// Whether `inner` is `outer` or lies inside it; both canonical.
bool is_within(const fs::path& inner, const fs::path& outer)
{
    auto inner_part = inner.begin();
    for (auto outer_part = outer.begin(); outer_part != outer.end(); ++outer_part, ++inner_part) {
        // A trailing empty component (a path ending in a separator) matches anything.
        if (outer_part->empty())
            continue;
        if (inner_part == inner.end() || *inner_part != *outer_part)
            return false;
    }
    return true;
}

std::string system_words(const std::error_code& error)
{
    return system_error_text(error.value());
}

// The walk resolves folders and links with canonical() only to decide: whether a link leads out of the tree, and
// whether a folder was entered already. A resolved path is never opened, listed or written: every entry is listed,
// and later read, through the path as the user named it and as the folder listing gives it, so that the kernel
// makes its checks on links and permissions at each step. The audit writes nothing.
class TreeWalk {
public:
    TreeWalk(std::span<const fs::path> paths, const TreeOptions& options) : options_(options)
    {
        // The tree, for telling where a link leads: every named folder as the kernel resolves it.
        for (const fs::path& path : paths) {
            std::error_code error;
            if (fs::is_directory(path, error)) {
                const fs::path real = fs::canonical(path, error);
                if (!error)
                    tree_.push_back(real);
            }
        }
    }

    void add_named(const fs::path& path)
    {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status)) {
            const fs::file_status link = fs::symlink_status(path, error);
            problem(path,
                    fs::exists(link) ? "it is a symbolic link that leads nowhere" : "nothing exists under this path");
            return;
        }
        if (fs::is_directory(status)) {
            const fs::path real = fs::canonical(path, error);
            if (!error)
                visited_.insert(real);
            walk_folder(path);
        } else if (fs::is_regular_file(status)) {
            listing_.entries.push_back({path, true, {}, std::nullopt});
        } else {
            problem(path, "it is not a regular file or a folder");
        }
    }

    TreeListing take() { return std::move(listing_); }

private:
    void problem(const fs::path& path, std::string why)
    {
        listing_.entries.push_back({path, true, std::move(why), std::nullopt});
    }

    // A file found in a folder, with what tells it from any other put under its name later: the reading reads only
    // this one.
    void add_listed(const fs::path& path, bool through_link)
    {
        const std::optional<FileIdentity> identity = identity_of(path, through_link);
        if (!identity) {
            listing_.entries.push_back({path, false, std::string(replaced_since_listed), std::nullopt});
            return;
        }
        listing_.entries.push_back({path, false, {}, ListedFile{*identity, through_link}});
    }

    // Lists `folder` and what lies under it, depth first, each folder's entries by name.
    void walk_folder(const fs::path& folder)
    {
        std::error_code error;
        fs::directory_iterator listing(folder, fs::directory_options::none, error);
        if (error) {
            problem(folder, "could not list the folder: " + system_words(error));
            return;
        }
        std::vector<fs::directory_entry> entries;
        for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
            entries.push_back(*listing);
            if (error)
                break;
        }
        if (error) {
            problem(folder, "could not list the whole folder: " + system_words(error));
        }
        std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
            return a.path().native() < b.path().native();
        });
        for (const fs::directory_entry& entry : entries)
            walk_entry(entry, folder);
    }

    void walk_entry(const fs::directory_entry& entry, const fs::path& folder)
    {
        std::error_code error;
        const fs::file_status status = entry.symlink_status(error);
        if (error) {
            problem(entry.path(), "could not look at it: " + system_words(error));
            return;
        }
        if (fs::is_regular_file(status)) {
            add_listed(entry.path(), false);
        } else if (fs::is_directory(status)) {
            walk_folder(entry.path());
        } else if (fs::is_symlink(status)) {
            walk_link(entry.path(), folder);
        } else if (fs::exists(status)) {
            ++listing_.special_files;
        }
    }

    // A link is followed only out of the tree, and only when asked: inside it, what it leads to is listed under its
    // own name. Where it leads is asked of the kernel (canonical), for this decision alone; the file itself is
    // opened through the link, so that the kernel's checks on links still apply.
    void walk_link(const fs::path& link, const fs::path& folder)
    {
        std::error_code error;
        const fs::path target = fs::canonical(link, error);
        if (error) {
            // Leads nowhere, or round in a circle of links: either way there is nothing to read through it.
            listing_.dangling_links.push_back(link);
            return;
        }
        const bool inside = std::any_of(tree_.begin(), tree_.end(),
                                        [&target](const fs::path& root) { return is_within(target, root); });
        if (inside)
            return;
        if (!options_.follow_links) {
            ++listing_.links_not_followed;
            return;
        }
        const fs::file_status status = fs::status(link, error);
        if (error)
            return;
        if (fs::is_regular_file(status)) {
            add_listed(link, true);
        } else if (fs::is_directory(status)) {
            const fs::path here = fs::canonical(folder, error);
            if (visited_.contains(target) || (!error && is_within(here, target))) {
                ++listing_.loops;
                return;
            }
            visited_.insert(target);
            walk_folder(link);
        } else if (fs::exists(status)) {
            ++listing_.special_files;
        }
    }

    TreeOptions options_;
    std::vector<fs::path> tree_;
    std::set<fs::path> visited_;
    TreeListing listing_;
};

// Moves `cursor` past one DER or BER tag-and-length header of `tag`; false when it is not there.
bool skip_header(std::span<const unsigned char>& cursor, unsigned char tag)
{
    if (cursor.size() < 2 || cursor[0] != tag)
        return false;
    const unsigned char length = cursor[1];
    std::size_t header = 2;
    if (length > 0x80) {
        // The long form: the count of length bytes follows; four are plenty for anything this program reads.
        const std::size_t octets = length & 0x7F;
        if (octets > 4)
            return false;
        header += octets;
    }
    if (cursor.size() < header)
        return false;
    cursor = cursor.subspan(header);
    return true;
}

}  // namespace

TreeListing list_tree(std::span<const std::filesystem::path> paths, const TreeOptions& options)
{
    TreeWalk walk(paths, options);
    for (const std::filesystem::path& path : paths)
        walk.add_named(path);
    return walk.take();
}

bool begins_like_pkcs12(std::span<const unsigned char> start)
{
    // PFX ::= SEQUENCE { version INTEGER {v3(3)}, authSafe ContentInfo, macData MacData OPTIONAL }, where
    // authSafe's contentType is id-data (1.2.840.113549.1.7.1) or id-signedData (...7.2).
    static constexpr unsigned char version[] = {0x02, 0x01, 0x03};
    static constexpr unsigned char pkcs7_type[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
    std::span<const unsigned char> cursor = start;
    if (!skip_header(cursor, 0x30) || cursor.size() < std::size(version) ||
        !std::equal(std::begin(version), std::end(version), cursor.begin()))
        return false;
    cursor = cursor.subspan(std::size(version));
    if (!skip_header(cursor, 0x30) || cursor.size() < std::size(pkcs7_type) + 1 ||
        !std::equal(std::begin(pkcs7_type), std::end(pkcs7_type), cursor.begin()))
        return false;
    const unsigned char kind = cursor[std::size(pkcs7_type)];
    return kind == 0x01 || kind == 0x02;
}

}  // namespace pfx::audit
