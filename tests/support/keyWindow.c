/*
 * A GTK 3 test window that paints a colour key where a page would show a
 * video: a grey window with a key rectangle at the given left offset, as
 * wide and as high as given, aligned to the bottom of the window.
 *
 *   keyWindow TITLE WIDTH HEIGHT KEY(RRGGBB hex) KEYLEFT KEYWIDTH KEYHEIGHT [X Y]
 *
 * It prints "ready" on standard output once it has been drawn, and runs
 * until it is stopped.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned long keyColor;
static int keyLeft, keyWidth, keyHeight;
static gboolean announced;

static void
SetColor(cairo_t *cr, unsigned long rgb)
{
   cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

static gboolean
OnDraw(GtkWidget *widget, cairo_t *cr, gpointer data)
{
   (void)data;
   int height = gtk_widget_get_allocated_height(widget);
   cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
   SetColor(cr, 0x808080);
   cairo_paint(cr);
   SetColor(cr, keyColor);
   cairo_rectangle(cr, keyLeft, height - keyHeight, keyWidth, keyHeight);
   cairo_fill(cr);
   if (!announced) {
      announced = TRUE;
      printf("ready\n");
      fflush(stdout);
   }
   return TRUE;
}

int
main(int argc, char **argv)
{
   if (argc < 8) {
      fprintf(stderr, "usage: %s TITLE WIDTH HEIGHT KEY KEYLEFT KEYWIDTH KEYHEIGHT [X Y]\n", argv[0]);
      return 2;
   }
   gtk_init(&argc, &argv);
   keyColor = strtoul(argv[4], NULL, 16);
   keyLeft = atoi(argv[5]);
   keyWidth = atoi(argv[6]);
   keyHeight = atoi(argv[7]);

   GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
   gtk_window_set_title(GTK_WINDOW(window), argv[1]);
   gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
   if (argc >= 10) {
      gtk_window_move(GTK_WINDOW(window), atoi(argv[8]), atoi(argv[9]));
   }
   GtkWidget *area = gtk_drawing_area_new();
   gtk_container_add(GTK_CONTAINER(window), area);
   g_signal_connect(area, "draw", G_CALLBACK(OnDraw), NULL);
   g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
   gtk_widget_show_all(window);
   gtk_main();
   return 0;
}
