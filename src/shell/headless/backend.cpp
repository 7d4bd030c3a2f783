// The headless backend: windows are virtual web views.
namespace shell::headless {}
