/*
 * Drives the install window: it supplies the texts, checks the chosen folder and machine, and runs
 * the installation on a worker thread. begin asks its questions in order, each able to stop it,
 * and then starts the worker. The worker reaches the view only through post, which also brings the
 * result to finish. busy_ blocks a second start from begin until finish clears it. The system's
 * actions come in through WizardOps, so they can be replaced.
 */
#include "wizard.hpp"

#include "libcheck.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"

namespace tavro::setup {

using platform::Button;
using platform::Buttons;
using platform::Icon;

// The lambdas hold env by reference, so it must outlive the returned ops.
WizardOps systemOps(const SetupEnv& env) {
  WizardOps o;
  o.runningIn = [&env](const fs::path& d) { return setup::runningIn(env, d); };
  o.stopRunning = [&env](const fs::path& d) { setup::stopRunning(env, d); };
  o.install = [&env](const fs::path& d, bool desktop, const Progress& p) { return setup::install(env, d, desktop, p); };
  o.launch = [](const fs::path& d) { setup::launch(d); };
  o.missingLibraries = [] { return setup::missingLibraries(neededLibraries(), libraryPresent); };
  return o;
}

Wizard::Wizard(const SetupEnv& env, WizardOps ops) : env_(env), ops_(std::move(ops)) {
  dir_ = defaultDir(env_);
  // Decided once, at construction: it selects the texts and turns off the free space checks.
  update_ = !installed(env_).empty();
}

Wizard::~Wizard() {
  // Destroying a joinable std::thread ends the program, and the worker uses this object until its
  // last step.
  if (worker_.joinable()) worker_.join();
}

std::string Wizard::title() const { return (update_ ? T("Обновление ") : T("Установка ")) + appName; }
std::string Wizard::heading() const { return format("%s %s", appName, env_.version); }
std::string Wizard::mainButton() const { return update_ ? T("Обновить") : T("Установить"); }
std::string Wizard::description() const {
  if (update_)
    return T("Новая версия будет установлена поверх текущей. Настройки, модели, чаты и результаты сохранятся.");
  return T("Чат, который рисует, редактирует фото, оживляет картинки и делает модели 3D-фигурок для печати — "
           "на вашей видеокарте. Нужно: NVIDIA RTX от 8 ГБ или Radeon RX 7700+, 9060 XT, 9070; 16 ГБ "
           "оперативной памяти; ~70 ГБ на диске (лучше не на системном).");
}

std::string Wizard::pickerStart() const {
  std::error_code ec;
  return (fs::is_directory(env_.desktopDir, ec) ? env_.desktopDir : env_.home).string();
}

void Wizard::folderChanged() {
  std::string dir = targetDir(env_, view_->folderText());
  // In units of 2^30 bytes, as in begin. With 50 free a first installation gets the warning, since
  // 70 are needed; an update does not.
  double free = static_cast<double>(freeBytes(env_, dir)) / (1ull << 30);
  std::string line = format(T("Будет установлено в %s · свободно %.0f ГБ"), dir, free);
  bool warn = !update_ && free < neededGB;
  if (warn) line += format(T(" — мало, нужно около %d ГБ"), static_cast<int>(neededGB));
  view_->setFreeLine(line, warn, dir);
}

void Wizard::browsed(const std::string& picked) {
  // An empty pick leaves the field as it was. begin passes the field through targetDir again, so
  // targetDir must return its own result unchanged.
  if (!picked.empty()) view_->setFolderText(targetDir(env_, picked));
}

void Wizard::begin() {
  if (busy_) return;
  auto& dlg = view_->dialogs();
  std::string dir = targetDir(env_, view_->folderText());
  // The empty test comes first because dir[0] is read right after it.
  if (dir.empty() || dir[0] != '/') {
    dlg.ask(appName, T("Укажите полный путь к папке, например ") + (env_.home / folderName).string(), Buttons::Ok,
            Icon::Warning, Button::Ok);
    return;
  }
  // nothing is touched, not even a running copy, on a machine that cannot run the studio
  if (std::string missing = ops_.missingLibraries(); !missing.empty()) {
    dlg.ask(appName, missing, Buttons::Ok, Icon::Error, Button::Ok);
    return;
  }
  if (!ops_.runningIn(dir).empty()) {
    if (dlg.ask(appName,
                appName + T(" сейчас запущена из этой папки. Закрыть её и продолжить?\n\n"
                            "Идущие генерации будут прерваны."),
                Buttons::YesNo, Icon::Question, Button::Yes) != Button::Yes)
      return;
    ops_.stopRunning(dir);
  }
  // The default answer is No, so only a deliberate Yes goes on with too little space.
  if (!update_) {
    double free = static_cast<double>(freeBytes(env_, dir)) / (1ull << 30);
    if (free < neededGB &&
        dlg.ask(appName,
                format(T("На диске свободно %.0f ГБ, а при первом запуске программа скачает около %d ГБ.\n\n"
                         "Всё равно установить сюда?"),
                       free, static_cast<int>(neededGB)),
                Buttons::YesNo, Icon::Warning, Button::No) != Button::Yes)
      return;
  }
  // finish launches and names this folder, whatever the field says by then.
  dir_ = dir;
  busy_ = true;
  view_->setBusy(true);
  view_->showProgress();
  view_->setStatus(T("Установка…"));
  bool desktop = view_->desktopChecked();
  // Assigning over a joinable std::thread would end the program, so the old one is joined first.
  if (worker_.joinable()) worker_.join();  // the previous, failed try has ended
  WizardView* view = view_;
  // The folder and the checkbox state are copied in, so the worker does not read the view. i and n
  // are copied too, as the posted call may run after the progress callback has returned.
  worker_ = std::thread([this, view, dir, desktop] {
    Error err = ops_.install(dir, desktop, [view](size_t i, size_t n, const std::string&) {
      view->post([view, i, n] { view->setProgress(i, n); });
    });
    view->post([this, err] { finish(err); });
  });
}

void Wizard::finish(const Error& err) {
  // Cleared on both outcomes. After an error the window stays open with its controls enabled
  // again, so begin can be tried once more; after success it closes.
  busy_ = false;
  if (err) {
    view_->setStatus(T("Ошибка"));
    view_->dialogs().ask(appName, T("Установка не завершена:\n\n") + err.message(), Buttons::Ok, Icon::Error,
                         Button::Ok);
    view_->setBusy(false);
    return;
  }
  view_->setStatus(T("Готово"));
  // With the start box ticked the studio is launched and no closing message appears.
  if (view_->startChecked()) {
    ops_.launch(dir_);
  } else {
    view_->dialogs().ask(appName,
                         appName + T(" установлена в\n") + dir_ +
                             T("\n\nЧтобы запустить её, откройте ярлык в меню приложений."),
                         Buttons::Ok, Icon::Info, Button::Ok);
  }
  view_->close();
}

}  // namespace tavro::setup
