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

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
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

  // One tray per user: a copy that finds the guard held for the grace
  // period leaves quietly. The elevated copy takes the invoking user's,
  // which the tray that started it holds until it has seen the consent
  // and shut down: a longer grace, so the command consented to runs.
  const auto grace = flags->launchElev ? std::chrono::seconds(10) : std::chrono::seconds(2);
  auto guard = platform::instance::Guard::TakeFor(lumora::GuardUser(::geteuid(), platform::shell::InvokingUser()),
                                                  "lumora", grace);
  if (guard.state() == platform::instance::Guard::State::Busy) {
    log::Debugf("Another tray holds %s: leaving", guard.path());
    return End(0);
  }
  if (guard.state() == platform::instance::Guard::State::Unguarded) {
    log::Warnf("Running without the single-instance guard: %v", guard.reason());
  }

  if (util::Error err = CheckDisplay()) {
    log::Errorf("Failed to create main window %v", err);
    return End(1);
  }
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
  icon.setIcon(image);
  icon.setToolTip("Click for info or use the context menu to exit.");
  QObject::connect(&icon, &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason why) {
    if (why != QSystemTrayIcon::Trigger) return;
    if (!QSystemTrayIcon::supportsMessages()) {
      log::Warnf("Failed to show custom message %v", "balloons are not supported here");
      return;
    }
    icon.showMessage("Kelvane Agent Manager", "Please right click to display available options.", image, 10000);
  });

  // Before the loop runs (the "-launch-cmd" path) a quit ends it at once.
  bool quitRequested = false;
  auto quit = [&] {
    quitRequested = true;
    QApplication::exit(0);
  };

  // An elevated relaunch is watched by the loop, never waited for: pkexec's
  // end on its descriptor, and its going on to the program by a timer.
  lumora::Relaunch relaunch(quit);
  QTimer relaunchTimer;
  relaunchTimer.setInterval(static_cast<int>(platform::shell::Elevation::kCheckEvery.count()));
  QSocketNotifier* relaunchEnd = nullptr;
  std::function<void()> watchRelaunch = [&] {
    if (!relaunch.pending()) {
      relaunchTimer.stop();
      if (relaunchEnd != nullptr) {
        relaunchEnd->setEnabled(false);  // its descriptor is closed
        relaunchEnd->deleteLater();
        relaunchEnd = nullptr;
      }
      return;
    }
    if (!relaunchTimer.isActive()) relaunchTimer.start();
    if (relaunchEnd == nullptr && relaunch.fd() >= 0) {
      relaunchEnd = new QSocketNotifier(relaunch.fd(), QSocketNotifier::Read);
      QObject::connect(relaunchEnd, &QSocketNotifier::activated, [&] {
        relaunch.Check();
        watchRelaunch();
      });
    }
  };
  QObject::connect(&relaunchTimer, &QTimer::timeout, [&] {
    relaunch.Check();
    watchRelaunch();
  });
  auto execCmd = [&](const std::string& cmd) {
    lumora::ExecCmdOrElevate(cmd, *flags, admin, relaunch);
    watchRelaunch();
  };

  QMenu menu;
  QAction* versionEntry = menu.addAction(QString::fromStdString(lumora::VersionLabel()));
  versionEntry->setEnabled(false);
  menu.addSeparator();
  const std::pair<const char*, const char*> commands[] = {
      {"&Start", "StartService"}, {"S&top", "StopService"}, {"&Restart", "RestartService"}, {"&Configure", "Config"}};
  for (const auto& [label, name] : commands) {
    const std::string cmd = name;
    QObject::connect(menu.addAction(label), &QAction::triggered, [&, cmd] { execCmd(cmd); });
  }
  QObject::connect(menu.addAction("&Flare"), &QAction::triggered, [] { lumora::onFlare(); });
  menu.addSeparator();
  QObject::connect(menu.addAction("E&xit"), &QAction::triggered, quit);
  icon.setContextMenu(&menu);
  icon.show();
  if (!icon.isVisible()) log::Warnf("Failed to set window visibility %v", "the icon did not show");

  if (!flags->launchCmd.empty()) execCmd(flags->launchCmd);
  if (!quitRequested) app.exec();
  icon.hide();
  return End(0);
}
