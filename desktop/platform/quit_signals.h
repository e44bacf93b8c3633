#pragma once
// A request to end the program (SIGTERM from launchd, the session or `kill`, SIGINT and SIGHUP
// from a terminal) quits it the normal way: while a QuitSignals exists, each of these quits the
// application's event loop, so that the program shuts down as usual (its reads are ended, its
// actions let go to finish on their own) instead of dying with children half done. The menu
// bar has no Quit row at all: this is how it ends.

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace tessaron::desktop {

class QuitSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

private:
    int pair_[2] = {-1, -1};  // the handler writes to [1]; the notifier reads [0]
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tessaron::desktop
