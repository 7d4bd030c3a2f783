// The GTK 3 + WebKitGTK 4.1 backend.
namespace shell::gtk {}
