// A library another one imports: the dependency whose search the loader tests watch.
extern "C" __declspec(dllexport) int QornDepHelperValue() { return 7; }
