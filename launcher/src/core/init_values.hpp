#pragma once
// Values built once per process before the start-up runs.
#include <string>
#include <vector>

namespace tavro {

// This run's panel key: 24 random bytes as 48 lower-case hex digits.
const std::string& localToken();

// An option label of the settings pages (Russian; shown through T).
struct OptionLabel {
  std::string setting, value, label;
};
const std::vector<OptionLabel>& optionLabels();
// The chat preset labels: the DEFAULT_PRESET rows of optionLabels.
std::vector<OptionLabel> presetLabels();
// The label of one option, or empty when the table has none.
std::string optionLabel(const std::string& setting, const std::string& value);

}  // namespace tavro
