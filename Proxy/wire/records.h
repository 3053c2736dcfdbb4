// Forward declarations of the proxy's records, so headers can name them
// before the unit that defines each one.
#pragma once

struct XClient;
struct XServer;
struct XScreen;
struct XHead;
struct XVisual;
struct XWindow;
struct XPixmap;
struct XGC;
struct XColormap;
struct XCursor;
struct XFont;
struct XNamedGlyphImage;
struct ServerConnection;
struct ResponsePacket;
struct ResponseWindowInfo;
struct MultimediaStream;
struct XListenConnection;
struct XExtensionRecord;
struct HeadConfig;
struct ConfigMetaScreen;
