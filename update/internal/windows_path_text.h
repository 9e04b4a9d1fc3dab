#pragma once

// Internal: the Windows rules on path text. Pure text, so that they run and are tested on every
// platform.

#include "update/internal/utf8.h"

namespace kov::update {

// An absolute drive path (C:\...) or network path (\\server\share\...) long enough to meet a
// Win32 path limit comes back in the \\?\ or \\?\UNC\ form, with '/' turned into '\', empty
// and "." elements dropped and ".." folded, since that form turns the system's own folding
// off. Every other path (shorter, relative, drive-relative, already \\?\ or a device path)
// comes back unchanged.
Utf16String ExtendedLengthPath(Utf16View path);

// Absolute as a job file means it on Windows: a drive with a root folder (C:\ or C:/) or a
// network prefix (\\server\...). Read from the text itself: MinGW's path sees no root name in a
// network path.
bool IsAbsoluteWindowsPath(Utf16View path);

}  // namespace kov::update
