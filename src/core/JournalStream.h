#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <sys/types.h>

// systemd's journal as a second sink of the log. Under a unit the standard
// error is a stream into the journal and JOURNAL_STREAM names its device and
// inode; each line written there with a "<N>" syslog priority in front is
// stored at that priority, so journalctl shows the service's log.
class JournalStream
{
public:
    // True when JOURNAL_STREAM is set and names the open standard error: a
    // child started by a unit inherits the variable with other output.
    static bool standardErrorIsJournal();
    // True when the value ("device:inode", decimal) names that file.
    static bool names(const QByteArray &value, dev_t device, ino_t inode);

    // Syslog priority of a message type: debug 7, info 6, warning 4,
    // critical 3, fatal 2.
    static int priority(QtMsgType type);
    // "<N>line\n"; a line feed inside the line starts another journal entry,
    // so that one gets the prefix too.
    static QByteArray entry(QtMsgType type, const QByteArray &line);
    // Writes all of it, never raising SIGPIPE; a journal that went away
    // loses the line and nothing else happens. True when all was written.
    static bool write(int fd, const QByteArray &bytes);
};
