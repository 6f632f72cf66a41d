#pragma once
// The installation as far as this build goes: it prepares the folders and checks
// what is installed, and says plainly that installing components is not built yet.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "core/steps.hpp"

namespace tavro {

// Complete and current: the service programs exist and the state holds the pinned versions.
bool installed(const Paths& p, const Config& cfg);

class StandInInstallation final : public Installation {
 public:
  StandInInstallation(const Paths& p, std::function<std::shared_ptr<const Config>()> config)
      : p_(p), config_(std::move(config)) {}
  Error setup() override;
  Error setupRest() override;
  bool installed() override;
  void blockDownloads(const Error& err) override;
  // The installation error that holds model downloads back; empty when none.
  std::string heldError() const;

 private:
  const Paths& p_;
  std::function<std::shared_ptr<const Config>()> config_;
  mutable std::mutex mu_;
  std::string held_;
};

}  // namespace tavro
