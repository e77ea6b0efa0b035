// A folder of this process's own under the temporary folder, for a simulator's side channel.
#pragma once
#include <filesystem>

// A new folder "<prefix><random>" that only the owner may enter; empty when none could be made.
std::filesystem::path sim_private_dir(const char* prefix);
