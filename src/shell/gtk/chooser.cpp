/*
 * Runs a native GTK file chooser as a modal dialog over `parent` and returns the local paths the
 * user picked. Folder kind selects a folder, any other kind opens files, and only Files allows
 * picking several. Any response other than accept gives nothing.
 */
#include "shell/gtk/chooser.hpp"

#include "shell/gtk/gobject_ptr.hpp"

namespace shell::gtk {

std::optional<std::vector<std::string>>
run_file_chooser(GtkWindow *parent, const FileChooserOptions &options) {
  const bool folder = options.kind == FileChooserOptions::Kind::Folder;
  auto chooser =
      GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
          options.title ? options.title->c_str() : nullptr, parent,
          folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                 : GTK_FILE_CHOOSER_ACTION_OPEN,
          nullptr, nullptr));
  GtkFileChooser *files = GTK_FILE_CHOOSER(chooser.get());
  gtk_file_chooser_set_select_multiple(
      files, options.kind == FileChooserOptions::Kind::Files ? TRUE : FALSE);
  // Only local files can be picked, so every result is a filename rather than a URI.
  gtk_file_chooser_set_local_only(files, TRUE);
  if (options.start_folder) {
    gtk_file_chooser_set_current_folder(files, options.start_folder->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) !=
      GTK_RESPONSE_ACCEPT) {
    return std::nullopt;
  }
  std::vector<std::string> chosen;
  // The list's texts are taken over one by one, then the list itself.
  UnrefPtr<GSList, g_slist_free> names(gtk_file_chooser_get_filenames(files));
  for (GSList *n = names.get(); n; n = n->next) {
    chosen.push_back(take_text(static_cast<gchar *>(n->data)));
  }
  return chosen;
}

} // namespace shell::gtk
