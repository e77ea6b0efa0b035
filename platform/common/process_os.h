// What the image kill's decision needs of each OS: how it compares image names.
#pragma once

// Whether a listed image name (as the system keeps it) is the wanted one.
bool process_os_same_image(const char* listed, const char* wanted);
