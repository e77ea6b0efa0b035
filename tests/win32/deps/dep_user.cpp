// A library that imports QornDepHelper.dll: it loads only where the loader finds that one.
extern "C" __declspec(dllimport) int QornDepHelperValue();
extern "C" __declspec(dllexport) int QornDepUserValue() { return QornDepHelperValue() * 6; }
