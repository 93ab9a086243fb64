// A store library that exports nothing: every wrapper of LIBStoreLibrary then
// answers 0 without a call.
int storeprov_bare_placeholder() { return 0; }
