#include "cmd/lumora/flare_dialog.h"

#include <atomic>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include "cmd/lumora/core.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::lumora {
namespace {

// 0 idle, 1 a flare under way (dialog, request, upload or message box).
std::atomic<int> inProgress{0};

// What a field gives: at most its first 254 characters.
std::string FieldText(const QLineEdit* e) { return e->text().left(254).toStdString(); }

}  // namespace

std::optional<FlareAnswer> RunFlareDialog() {
  QDialog dlg;
  dlg.setWindowTitle("Kelvane Flare");
  dlg.setFixedSize(400, 212);
  auto* intro = new QLabel("Your logs and configuration files will be collected and sent to Kelvane Support. ", &dlg);
  intro->setGeometry(12, 12, 378, 32);
  intro->setWordWrap(true);
  auto* hint = new QLabel(
      "Please enter your ticket number if you have one.  Enter 0 (zero) if you do not, and a new one will be "
      "generated for you.",
      &dlg);
  hint->setGeometry(12, 48, 378, 48);
  hint->setWordWrap(true);
  hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* ticketLabel = new QLabel("Ticket number", &dlg);
  ticketLabel->setGeometry(12, 110, 99, 21);
  auto* emailLabel = new QLabel("Email address", &dlg);
  emailLabel->setGeometry(12, 143, 99, 21);
  auto* ticket = new QLineEdit(&dlg);
  ticket->setGeometry(135, 109, 253, 21);
  auto* email = new QLineEdit(&dlg);
  email->setGeometry(135, 142, 253, 21);
  auto* ok = new QPushButton("OK", &dlg);
  ok->setGeometry(232, 177, 75, 23);
  auto* cancel = new QPushButton("Cancel", &dlg);
  cancel->setGeometry(315, 177, 75, 23);
  // Return is OK (while it is enabled); Tab goes from the ticket to the
  // e-mail.
  ok->setDefault(true);
  ok->setAutoDefault(true);
  cancel->setAutoDefault(false);
  QWidget::setTabOrder(ticket, email);
  QWidget::setTabOrder(email, ok);
  QWidget::setTabOrder(ok, cancel);
  ok->setEnabled(false);
  QObject::connect(email, &QLineEdit::textChanged,
                   [ok, email] { ok->setEnabled(EmailMatches(FieldText(email))); });
  QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);
  // The top-left corner on the middle of the screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect r = screen->geometry();
    dlg.move(r.left() + r.width() / 2, r.top() + r.height() / 2);
  } else {
    log::Debugf("failed to get pos %v", "no screen");
  }
  ticket->setFocus();
  if (dlg.exec() != QDialog::Accepted) return std::nullopt;
  FlareAnswer a{FieldText(ticket), FieldText(email)};
  log::Debugf("ticket number %s", a.ticket);
  log::Debugf("email %s", a.email);
  return a;
}

void onFlare() {
  int idle = 0;
  if (!inProgress.compare_exchange_strong(idle, 1)) {
    log::Warn("Dialog already in progress, skipping");
    return;
  }
  std::optional<FlareAnswer> answer = RunFlareDialog();
  if (answer) {
    const std::string ticket = NormalizeTicket(answer->ticket);
    FlareOutcome out = requestFlare(ticket, answer->email);
    const std::string text = out.err ? util::Sprintf("Error creating flare %v", out.err) : out.text;
    QMessageBox box(QMessageBox::NoIcon, "Zephrel Flare", QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
  }
  log::Debugf("DialogBoxParam returns %d", answer ? 1 : 2);
  inProgress.store(0);
}

}  // namespace kelvane::lumora
