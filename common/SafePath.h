#pragma once

#include <sys/stat.h>

#include <string>

// A path walked one entry at a time from the root (or from the current folder for a relative
// path), so that a root program is not led by another user into a folder or file of that user's
// choosing. Each folder in which a name is looked up must belong to root, to the caller or, when
// the caller is root, to the user who called sudo (SUDO_UID), and be writable by nobody but root,
// the caller and the folder's owner unless it is sticky (write granted by an access-control list
// counts as much as the mode's); a sticky folder that others can write (such as /tmp) must be
// root's or the caller's, and in it an entry is used only when it belongs to the caller or to the
// folder's owner, and a symbolic link is followed only where the kernel's protected-symlinks rule
// would follow it. Whatever the folder's mode, a symbolic link is followed only in a folder of
// root's or the caller's, at any level of the path: in another user's folder, that user decides
// where it leads and can change it at any moment. The result is a descriptor of the folder that
// holds the last entry and that entry's name, for the *at calls: nothing is looked up by its full
// path again, so a path changed after the walk cannot redirect the caller.
class CSafePath {
public:
    // Owns one descriptor; closes it when it goes.
    class CFd {
    public:
        CFd() = default;
        explicit CFd(int fd) : mFd(fd) {}
        ~CFd() { Reset(); }
        CFd(CFd&& other) noexcept : mFd(other.Release()) {}
        CFd& operator=(CFd&& other) noexcept;
        CFd(const CFd&) = delete;
        CFd& operator=(const CFd&) = delete;
        int Get() const { return mFd; }
        int Release();
        void Reset(int fd = -1);

    private:
        int mFd = -1;
    };

    enum class EFailure {
        kNone,
        kSystem,     // a folder on the way is missing or cannot be opened: systemError
        kUntrusted,  // entry is refused for reason
        kLink,       // the folder asked for is itself a symbolic link (WalkToFolder)
    };

    struct SResult {
        EFailure failure = EFailure::kNone;
        int systemError = 0;
        std::string entry;   // the path up to the entry that failed or was refused
        std::string reason;  // why it was refused
        // kSystem: what failed is the folder that would hold the last entry (WalkToEntry), which
        // exists but cannot be opened as a folder, rather than a folder further up.
        bool atLastFolder = false;
        bool Failed() const { return failure != EFailure::kNone; }
    };

    // A folder as it was checked.
    struct SFolder {
        struct stat status {};
        // Users other than root, the caller and the folder's owner can add or remove entries,
        // by the mode or by the access-control list; a list that cannot be read counts as one
        // that lets them.
        bool othersCanWrite = false;
    };

    struct SLocation {
        CFd folder;           // O_PATH descriptor of the folder holding the last entry
        SFolder folderCheck;  // that folder as it was checked
        std::string name;     // the last entry; "." where the path names a folder
        std::string shown;    // the last entry's path as walked, for messages
    };

    // For a file: every folder on the way is checked and entered; links are followed by the rule
    // above, the last one too, so that name is never a link at the time of the walk. The entry
    // itself is not checked (it may not exist yet): the caller opens it without following a
    // link and checks it with EntryRefusal. With createFolders, missing folders on the way are
    // made (mode 0777 less the umask).
    static SResult WalkToEntry(const std::string& path, SLocation& location,
                               bool createFolders = false);

    // For a folder: as WalkToEntry, but the last entry is entered as a folder itself and never
    // followed when it is a link, whatever the path's trailing "/" or "/." say. The folder's own
    // fitness is the caller's to judge; an O_PATH descriptor of it is given in folder.
    static SResult WalkToFolder(const std::string& path, CFd& folder);

    // The folder held by fd, as checked; false with errno when its status cannot be had.
    static bool CheckFolder(int fd, SFolder& folder);

    // Why an entry found in folder may not be used, or null when it may: the rule for entries of
    // shared sticky folders.
    static const char* EntryRefusal(const SFolder& folder, const struct stat& entry);

    // Why a file found in folder may not be read or replaced, or null when it may: the rule for
    // entries of shared sticky folders, then the file's owner.
    static const char* FileRefusal(const SFolder& folder, const struct stat& file);

    // Why a folder may not be looked into, or null when it may.
    static const char* FolderRefusal(const SFolder& folder);

    // Whether a folder or file of uid's may hold or be what the program reads: root's, the
    // caller's, and, when the caller is root, those of the user whose id SUDO_UID holds.
    static bool AcceptedOwner(uid_t uid);
    // Why an entry of that owner may not be used, or null when it may.
    static const char* OwnerRefusal(const struct stat& entry);

    // "x/", "x/." and "x/.." name a folder, whatever x is; so do "/", "." and "..".
    static bool NamesFolder(const std::string& path);

    static constexpr const char* kInSharedFolder =
        "it is in a folder that everyone can write and belongs neither to you nor to the "
        "folder's owner";
    static constexpr const char* kOthersFolder =
        "it is a folder of another user that others can write too";
    static constexpr const char* kLinkInOthersFolder =
        "it is a symbolic link in a folder of another user";
    static constexpr const char* kOthersEntryAsRoot =
        "it belongs to another user, neither root nor the user who called sudo";
    static constexpr const char* kOthersEntry = "it belongs to another user, neither root nor you";
    static constexpr const char* kOpenFolder =
        "it is a folder that users other than root and you can write, and it is not sticky";
};
