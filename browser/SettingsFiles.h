// The browser's settings (the home address), read as the toolkit's default
// settings store reads them, but never from a file at its path: the store
// would open each file with a read that can wait (a FIFO there held the
// window) and read it whole however large.
//
// The files are those of the default store for the application's
// organisation and name, in its order: the user's file of the program and
// of the organisation, then the program's file in each folder of
// XDG_CONFIG_DIRS (only /etc/xdg when it is unset), then the organisation's
// file in each of them; a key is taken from the first file that holds it.
// Each file is read without blocking and only when it is a regular file of
// at most kMaxSettingsFileBytes (RegularFile.h); the store then parses a
// copy of those bytes in memory, so no folder of the program's is needed.
// A file that cannot be read is passed over, as the store passes over a
// file it cannot open: missing ones silently, the rest (no permission, a
// folder, a FIFO, a device, a file whose read would wait, a larger file)
// with a warning. So one bad file never hides the user's own settings,
// which come first, nor does it hold the program; what it would have given
// is what the store gives when it cannot read it. The browser writes no
// settings: these files are never rewritten or truncated.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

namespace plumex {

// Far above what a settings file of the browser holds (one home address).
inline constexpr qint64 kMaxSettingsFileBytes = 1 << 20;

// The value of key ("MainWindow/home") in the first file that holds it, or
// fallback. A line for each file passed over goes to warnings (may be
// null): "<path>: <why>; skipped".
QVariant readSetting(const QString& key, const QVariant& fallback, QStringList* warnings);

} // namespace plumex
