/* A window with one text field (single-line, or multi-line with
 * --multiline) for the desktop tests. Every change of the field's content is
 * written to the --output file (replaced whole, so a reader never sees half a
 * write), and once at start, so the tests check the field by a road of its
 * own rather than through the code they test. Prints "ready" on standard
 * output once the window is shown.
 * With --terminal the field tells accessibility clients it is a terminal.
 * With --button the window holds one focused push button (labelled TEXT)
 * instead of a field: a target that cannot take a paste.
 *   parlowen-text-field --output FILE [--multiline] [--terminal] [--button] [--class NAME] [--text TEXT]
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static const char* output_path = NULL;

static void write_content(const char* text) {
  if (!output_path) return;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", output_path);
  FILE* f = fopen(tmp, "wb");
  if (!f) return;
  fwrite(text, 1, strlen(text), f);
  fclose(f);
  rename(tmp, output_path);
}

static void entry_changed(GtkEditable* editable, gpointer data) {
  (void)data;
  write_content(gtk_entry_get_text(GTK_ENTRY(editable)));
}

static void buffer_changed(GtkTextBuffer* buffer, gpointer data) {
  (void)data;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  write_content(text);
  g_free(text);
}

static gboolean announce_ready(gpointer data) {
  (void)data;
  printf("ready\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

static void window_mapped(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  g_idle_add(announce_ready, NULL);
}

int main(int argc, char** argv) {
  gboolean multiline = FALSE;
  gboolean terminal = FALSE;
  gboolean button = FALSE;
  const char* klass = NULL;
  const char* text = "";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
      output_path = argv[++i];
    } else if (strcmp(argv[i], "--multiline") == 0) {
      multiline = TRUE;
    } else if (strcmp(argv[i], "--terminal") == 0) {
      terminal = TRUE;
    } else if (strcmp(argv[i], "--button") == 0) {
      button = TRUE;
    } else if (strcmp(argv[i], "--class") == 0 && i + 1 < argc) {
      klass = argv[++i];
    } else if (strcmp(argv[i], "--text") == 0 && i + 1 < argc) {
      text = argv[++i];
    }
  }
  if (klass) {
    g_set_prgname(klass);
    gdk_set_program_class(klass);
  }
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), klass ? klass : "text field");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(window_mapped), NULL);

  GtkWidget* field;
  if (button) {
    field = gtk_button_new_with_label(*text ? text : "OK");
    gtk_widget_set_can_focus(field, TRUE);
  } else if (multiline) {
    field = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    gtk_text_buffer_set_text(buffer, text, -1);
    g_signal_connect(buffer, "changed", G_CALLBACK(buffer_changed), NULL);
  } else {
    field = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(field), text);
    g_signal_connect(field, "changed", G_CALLBACK(entry_changed), NULL);
  }
  if (terminal) atk_object_set_role(gtk_widget_get_accessible(field), ATK_ROLE_TERMINAL);
  gtk_container_add(GTK_CONTAINER(window), field);
  write_content(text);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(field);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
