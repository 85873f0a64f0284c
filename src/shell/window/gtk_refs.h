// The holders of base/glib_ref.h for the shell's types that are not GObjects: GTK's, Pango's,
// WebKit's and libsoup's own reference-counted or freed structures. The GObjects among them
// (widgets, views, messages) need nothing here.
#pragma once

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/glib_ref.h"

namespace quorix {

QUORIX_GREF_TRAITS(PangoAttrList, pango_attr_list_unref, pango_attr_list_ref);
QUORIX_GREF_TRAITS(GtkTargetList, gtk_target_list_unref, gtk_target_list_ref);
QUORIX_GREF_TRAITS(WebKitApplicationInfo, webkit_application_info_unref,
                   webkit_application_info_ref);
QUORIX_GREF_TRAITS(WebKitUserScript, webkit_user_script_unref, webkit_user_script_ref);
QUORIX_GREF_TRAITS(WebKitUserStyleSheet, webkit_user_style_sheet_unref,
                   webkit_user_style_sheet_ref);
QUORIX_GREF_TRAITS(WebKitUserContentFilter, webkit_user_content_filter_unref,
                   webkit_user_content_filter_ref);
QUORIX_GREF_TRAITS(WebKitSecurityOrigin, webkit_security_origin_unref, webkit_security_origin_ref);
QUORIX_GREF_TRAITS(SoupMessageHeaders, soup_message_headers_unref, soup_message_headers_ref);
QUORIX_GREF_FREE(GtkTreePath, gtk_tree_path_free);
QUORIX_GREF_FREE(GdkEvent, gdk_event_free);
QUORIX_GREF_FREE(WebKitNetworkProxySettings, webkit_network_proxy_settings_free);

}  // namespace quorix
