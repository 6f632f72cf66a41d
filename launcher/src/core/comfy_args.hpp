#pragma once
// ComfyUI's command-line switches as its own parser (comfy/cli_args.py of the pinned
// version) defines them, and which of them a user may add through COMFYUI_ARGS.
#include <string_view>
#include <vector>

namespace tavro {

struct ComfySwitch {
  enum class Takes { nothing, value, maybeValue, values };  // argparse: no nargs, 1, "?", "*"/"+"
  std::string_view name;  // without the leading "--"
  Takes takes;
  bool allowed;  // false: the studio sets it, or it would change what the studio relies on
  std::vector<std::string_view> choices = {};  // empty: any value
};

// Every switch of the pinned ComfyUI's parser: abbreviations are resolved against all of
// them, as argparse does.
const std::vector<ComfySwitch>& comfySwitches();

}  // namespace tavro
