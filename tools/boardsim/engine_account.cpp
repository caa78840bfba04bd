/*
 * Writes the engine part of a boot's JSON account and prints it back as readable lines.
 * addEngineAccount sets "engine" and, under the image engine only, an "images" entry per module.
 * imageFaultsAccount lists one boot's faults of emulated code. printEngine reads those same keys,
 * together with each boot's fault list, and prints nothing unless "engine" is "image".
 */
#include "tools/boardsim/engine_account.h"

#include <fmt/format.h>

namespace boardsim {

void addEngineAccount(nlohmann::json &account, const sim::Platform &platform) {
  const bool image = platform.engine() == sim::Engine::Image;
  account["engine"] = image ? "image" : "host";
  if (!image)
    return;
  nlohmann::json images = nlohmann::json::array();
  for (const sim::EngineModule &m : platform.engineModules()) {
    // An empty digest is written as JSON null, not as an empty string.
    nlohmann::json j = {{"module", m.name},
                        {"emulated", m.emulated},
                        {"file", m.file.string()},
                        {"sha256", m.sha256.empty() ? nlohmann::json() : nlohmann::json(m.sha256)}};
    if (!m.note.empty())
      j["note"] = m.note;
    images.push_back(std::move(j));
  }
  account["images"] = std::move(images);
}

nlohmann::json imageFaultsAccount(const sim::BootReport &report) {
  nlohmann::json list = nlohmann::json::array();
  for (const sim::ImageFault &f : report.imageFaults)
    list.push_back({{"module", f.module}, {"where", f.where}, {"what", f.what}});
  return list;
}

void printEngine(const nlohmann::json &account,
                 const std::vector<std::pair<size_t, nlohmann::json>> &bootFaults,
                 std::ostream &out) {
  // An account with no "engine" field counts as host, so nothing is printed for it.
  if (account.value("engine", "host") != "image")
    return;
  out << "Engine: image (the PE images, run in the CPU emulator)\n";
  for (const auto &m : account["images"]) {
    // Emulated modules show their file and digest; the others show the note on why the host build
    // ran them.
    if (m["emulated"].get<bool>())
      out << fmt::format("  {}: {} sha256 {}\n", m["module"].get<std::string>(),
                         m["file"].get<std::string>(), m["sha256"].get<std::string>());
    else
      out << fmt::format("  {}: {} ({})\n", m["module"].get<std::string>(),
                         m["file"].get<std::string>(), m["note"].get<std::string>());
  }
  // Each entry pairs a boot number with the list that imageFaultsAccount made for that boot.
  for (const auto &[boot, faults] : bootFaults)
    for (const auto &f : faults)
      out << fmt::format("  boot {}: fault of emulated code at {}: {}\n", boot,
                         f["where"].get<std::string>(), f["what"].get<std::string>());
}

} // namespace boardsim
