// lumora: the agent's tray icon. One thread runs the entry point, the
// event loop, every menu action, the flare dialog and the message boxes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include "cmd/agent/common/common.h"
#include "cmd/lumora/core.h"
#include "cmd/lumora/flare_dialog.h"
#include "pkg/setup/setup.h"
#include "pkg/util/log/log.h"
#include "platform/instance/instance.h"
#include "platform/shell/shell.h"

namespace {

using namespace kelvane;

// Our own 32x32 image: a rounded violet square with a white "K".
QIcon TrayImage() {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x63, 0x2c, 0xa6));
  p.drawRoundedRect(1, 1, 30, 30, 6, 6);
  QFont f;
  f.setBold(true);
  f.setPixelSize(22);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, "K");
  p.end();
  return QIcon(pm);
}

// The X server named by DISPLAY answers: the toolkit would abort without.
kelvane::util::Error CheckDisplay() {
  const char* d = std::getenv("DISPLAY");
  if (d == nullptr || *d == '\0') return kelvane::util::Error("no display: DISPLAY is not set");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const int err = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (err != 0) return kelvane::util::Errorf("cannot connect to display %s (error %d)", d, err);
  return {};
}

int End(int code) {
  log::Flush();
  return code;
}

// One tray per user: a copy that finds the guard held for the grace period
// leaves quietly. The elevated copy takes the invoking user's, which the tray
// that started it lets go once it has seen the consent.
platform::instance::Guard TakeGuard() {
  constexpr auto grace = std::chrono::seconds(2);
  auto guard = platform::instance::Guard::TakeFor(lumora::GuardUser(::geteuid(), platform::shell::InvokingUser()),
                                                  "lumora", grace);
  if (guard.state() == platform::instance::Guard::State::Unguarded) {
    log::Warnf("Running without the single-instance guard: %v", guard.reason());
  }
  return guard;
}

// An elevated relaunch is watched by the loop, never waited for: pkexec's
// end on its descriptor, and its going on to the program by a timer.
class RelaunchWatcher {
 public:
  explicit RelaunchWatcher(std::function<void()> quit) : relaunch_(std::move(quit)) {
    timer_.setInterval(static_cast<int>(platform::shell::Elevation::kCheckEvery.count()));
    QObject::connect(&timer_, &QTimer::timeout, [this] { CheckAndWatch(); });
  }

  lumora::Relaunch& relaunch() { return relaunch_; }

  // Follows the relaunch's state: the timer and the descriptor's notifier
  // run while one is pending, and go when it has ended.
  void Watch() {
    if (!relaunch_.pending()) {
      timer_.stop();
      if (end_ != nullptr) {
        end_->setEnabled(false);  // its descriptor is closed
        end_->deleteLater();
        end_ = nullptr;
      }
      return;
    }
    if (!timer_.isActive()) timer_.start();
    if (end_ == nullptr && relaunch_.fd() >= 0) {
      end_ = new QSocketNotifier(relaunch_.fd(), QSocketNotifier::Read);
      QObject::connect(end_, &QSocketNotifier::activated, [this] { CheckAndWatch(); });
    }
  }

 private:
  void CheckAndWatch() {
    relaunch_.Check();
    Watch();
  }

  lumora::Relaunch relaunch_;
  QTimer timer_;
  QSocketNotifier* end_ = nullptr;
};

void SetUpIcon(QSystemTrayIcon& icon, const QIcon& image) {
  icon.setIcon(image);
  icon.setToolTip("Click for info or use the context menu to exit.");
  QObject::connect(&icon, &QSystemTrayIcon::activated, [&icon, image](QSystemTrayIcon::ActivationReason why) {
    if (why != QSystemTrayIcon::Trigger) return;
    if (!QSystemTrayIcon::supportsMessages()) {
      log::Warnf("Failed to show custom message %v", "balloons are not supported here");
      return;
    }
    icon.showMessage("Kelvane Agent Manager", "Please right click to display available options.", image, 10000);
  });
}

void BuildMenu(QMenu& menu, const std::function<void(const std::string&)>& execCmd, const std::function<void()>& quit) {
  QAction* versionEntry = menu.addAction(QString::fromStdString(lumora::VersionLabel()));
  versionEntry->setEnabled(false);
  menu.addSeparator();
  const std::pair<const char*, const char*> commands[] = {
      {"&Start", "StartService"}, {"S&top", "StopService"}, {"&Restart", "RestartService"}, {"&Configure", "Config"}};
  for (const auto& [label, name] : commands) {
    const std::string cmd = name;
    QObject::connect(menu.addAction(label), &QAction::triggered, [execCmd, cmd] { execCmd(cmd); });
  }
  QObject::connect(menu.addAction("&Flare"), &QAction::triggered, [] { lumora::onFlare(); });
  menu.addSeparator();
  QObject::connect(menu.addAction("E&xit"), &QAction::triggered, quit);
}

// The tray itself: the icon, its menu and the event loop, until Exit.
int RunTray(int argc, char** argv, const lumora::Flags& flags, bool admin) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("lumora");
  QApplication::setQuitOnLastWindowClosed(false);

  const QIcon image = TrayImage();
  if (image.isNull()) log::Warnf("Failed to load icon %v", "no image");
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    log::Errorf("Failed to create newNotifyIcon %v", "no system tray on this display");
    return End(2);
  }
  QSystemTrayIcon icon;
  SetUpIcon(icon, image);

  // Before the loop runs (the "-launch-cmd" path) a quit ends it at once.
  bool quitRequested = false;
  const std::function<void()> quit = [&quitRequested] {
    quitRequested = true;
    QApplication::exit(0);
  };
  RelaunchWatcher watcher(quit);
  const std::function<void(const std::string&)> execCmd = [&](const std::string& cmd) {
    lumora::ExecCmdOrElevate(cmd, flags, admin, watcher.relaunch());
    watcher.Watch();
  };

  QMenu menu;
  BuildMenu(menu, execCmd, quit);
  icon.setContextMenu(&menu);
  icon.show();
  if (!icon.isVisible()) log::Warnf("Failed to set window visibility %v", "the icon did not show");

  if (!flags.launchCmd.empty()) execCmd(flags.launchCmd);
  if (!quitRequested) app.exec();
  icon.hide();
  return End(0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The services the programs share that the tray reaches: the cloud's
  // host-name sources and the cloud instance's facts, for its own flare.
  setup::Install<setup::Program::kLumora>();
  lumora::ApplyTrayBuild();
  agent::common::SetupProductFolders();
  if (util::Error err = lumora::EnableLoggingToFile()) {
    std::fprintf(stderr, "Failed to set up the log file %s: %s\n", lumora::LogFilePath().c_str(),
                 err.message().c_str());
  }
  const bool admin = lumora::IsUserAnAdmin();

  auto flags = lumora::ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!flags) {
    if (flags.error().message() == lumora::kHelpRequested) {
      std::fputs(lumora::Usage(argv[0]).c_str(), stderr);
      return End(0);
    }
    std::fprintf(stderr, "%s\n%s", flags.error().message().c_str(), lumora::Usage(argv[0]).c_str());
    return End(2);
  }
  log::Debugf("launch-gui is %v, launch-elev is %v, launch-cmd is %v", flags->launchGui, flags->launchElev,
              flags->launchCmd);
  if (flags->launchGui) {
    log::Debug("Preparing to launch configuration interface...");
    lumora::onConfigure();
  }

  auto guard = TakeGuard();
  if (guard.state() == platform::instance::Guard::State::Busy) {
    log::Debugf("Another tray holds %s: leaving", guard.path());
    return End(0);
  }
  if (util::Error err = CheckDisplay()) {
    log::Errorf("Failed to create main window %v", err);
    return End(1);
  }
  return RunTray(argc, argv, *flags, admin);
}
