#pragma once
// File names the launcher, its updater and the installer agree on, in one place.
namespace tavro::install_names {

inline constexpr const char* program = "Tavro-Studio";          // in the installation folder
inline constexpr const char* oldProgram = "Tavro-Studio.old";   // the previous one during an update
// The desktop shell, beside the program and from the same build; opened only when a display answers.
inline constexpr const char* desktopModule = "tavro-desktop.so";
inline constexpr const char* oldDesktopModule = "tavro-desktop.so.old";  // the previous one during an update
inline constexpr const char* updater = "data/updates/tavro-updater";  // the copy that replaces the program
inline constexpr const char* updatesDir = "data/updates";
inline constexpr const char* versionFile = "VERSION";  // the release installed, as text
inline constexpr const char* installer = "Tavro-Studio-Setup";
inline constexpr const char* uninstaller = "uninstall";         // in the installation folder
// Shipped with the program but fetched by its first start, so the uninstall names it itself.
inline constexpr const char* faceModel = "openwebui/models/face_detection_yunet_2023mar.onnx";
inline constexpr const char* uninstallCopyPrefix = "TavroStudio-uninstall-";  // + pid, in $TMPDIR

}  // namespace tavro::install_names
