#pragma once
// Values built once per process before the start-up runs.
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// This run's panel key: 24 random bytes as 48 lower-case hex digits.
const std::string& localToken();

// An option label of the settings pages (Russian; shown through T), keyed by the
// settings table: a choice's value, or a suggested value of a setting without choices.
struct OptionLabel {
  std::string_view setting;
  std::string value, label;
};
const std::vector<OptionLabel>& optionLabels();
// The chat preset labels: the DEFAULT_PRESET rows of optionLabels.
std::vector<OptionLabel> presetLabels();
// The label of one option, or empty when the table has none.
std::string optionLabel(std::string_view setting, std::string_view value);
// The label as the pages show it: through T, except a language's own name.
std::string shownLabel(const OptionLabel& l);

}  // namespace tavro
