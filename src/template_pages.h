/*
 * Builds every built-in page text at compile time from nested string-literal macros. FW_PAGE hands
 * a title and message to FW_PAGE_WITH_HEAD, which puts FW_PAGE_HEAD (doctype, charset, base
 * address, title, extra head markup) before a body holding FW_PAGE_BANNER and one centred dialog
 * table. Because every piece is an adjacent literal, each page is one constant array with no
 * assembly at run time. The @NAME@ markers in the messages are left in place for templates.cpp to
 * fill from the request's variables. The proxy script, the bare banner, the style sheet and the
 * tooltip script sit beside the pages as raw texts outside the frame.
 */
#pragma once

// Texts of the built-in pages. Every page shares one frame; the host name, product name and
// version are spelled out here because the texts are compile-time constants (templates.cpp
// checks that they agree with the program's constants).

#define FW_PAGE_INTERFACE_HOST "fernwatch.proxy"
// Appears twice in the banner, as the logo's alt text and in front of the version, and must stay a
// plain literal so it can be pasted into the others.
#define FW_PAGE_PRODUCT "FernWatch"
// Joined to the product name by one space in the banner's right-hand cell.
#define FW_PAGE_VERSION "1.0.0"

// A two-cell table with the logo image from the path /template/logo on the left and the product
// and version in bold on the right; the header class in INTERFACE_CSS draws its bottom border.
#define FW_PAGE_BANNER                                                                                  \
    "<table class=\"header\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\"><tr>"                 \
    "<td align=\"left\"><img src=\"/template/logo\" width=\"195\" height=\"42\" alt=\"" FW_PAGE_PRODUCT \
    "\"></td>"                                                                                          \
    "<td align=\"right\"><b>" FW_PAGE_PRODUCT " " FW_PAGE_VERSION "</b></td>"                          \
    "</tr></table>\n"

// Both arguments are pasted as literals, so both must be string literals. The base href makes
// every relative address in the page, the root-relative logo path included, resolve against the
// interface host rather than the site the client asked for. extra lands just before </head>, which
// is where DOWNLOADING puts its refresh tag.
#define FW_PAGE_HEAD(title, extra)                                                            \
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "                       \
    "\"http://www.w3.org/TR/html4/loose.dtd\">\n"                                             \
    "<html>\n<head>\n"                                                                        \
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"               \
    "<base href=\"http://" FW_PAGE_INTERFACE_HOST "/\">\n"                                    \
    "<title>" title "</title>\n" extra "</head>\n"

// message is pasted unchanged between the font tags, so markup written into a message, such as the
// red font in VIRUS, reaches the browser as markup and not as text.
#define FW_PAGE_WITH_HEAD(title, extra, message)                                                   \
    FW_PAGE_HEAD(title, extra)                                                                     \
    "<body>\n" FW_PAGE_BANNER "<br><br><br>\n"                                                     \
    "<table class=\"centerdialog\" width=\"60%\" align=\"center\"><tr><td><font size=\"-1\">" message \
    "</font></td></tr></table>\n"                                                                  \
    "</body>\n</html>\n"

// Most pages need nothing in the head beyond the common part, so this passes an empty literal as
// extra.
#define FW_PAGE(title, message) FW_PAGE_WITH_HEAD(title, "", message)

namespace template_pages {

// Each constant below is tied to a lower-case name in the PAGES table in templates.cpp, where the
// framed pages are marked for marker replacement on every send.
constexpr char UNKNOWN[] = FW_PAGE("Error", "Error");
constexpr char BADREQUEST[] = FW_PAGE("Bad Request", "Bad Request");
constexpr char BADRESPONSE[] = FW_PAGE("Bad Response", "Bad Response");
// A marker whose variable is unset or empty comes out as nothing, so with no host known the
// message reads "DNS Lookup for  failed".
constexpr char NODNS[] = FW_PAGE("DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed");
constexpr char NOFILE[] = FW_PAGE("File not found", "@HTTP_FILE@ not found");
constexpr char NOCACHE[] = FW_PAGE("Cache file not found", "@URL@ not found");
// Two markers joined by a colon: with the host example.org and the port 8080 set, the text reads
// "Connection to example.org:8080 failed".
constexpr char NOCONNECT[] = FW_PAGE("Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed");
constexpr char BLOCKED[] = FW_PAGE("Page Blocked", "@URL@ is blocked");
constexpr char BLACKLISTED[] = FW_PAGE("Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category");
// The red font markup is part of the literal and survives replacement, while the scanner name,
// virus name and address are HTML-escaped as they go in because the page is text/html.
constexpr char VIRUS[] = FW_PAGE("Virus",
                                 "@AVSCANNER@ detected:<font color=\"red\"> @VIRUSNAME@ </font><br>in<br> @URL@ ");
constexpr char BADPROTOCOL[] = FW_PAGE("Protocol not implemented", "Protocol not implemented");
constexpr char NOACCESS[] = FW_PAGE("Access denied", "Access denied");
constexpr char BADAUTH[] = FW_PAGE("Authorization failed", "Authorization failed");
// The marker is replaced by whatever text the variable holds; no number formatting happens here.
constexpr char DOWNLOADLIMIT[] = FW_PAGE("Download transfer limit exceeded",
                                         "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes");
constexpr char UPLOADLIMIT[] = FW_PAGE("Upload transfer limit exceeded",
                                       "You have exceeded your upload limit of @UPLOADLIMIT@ bytes");
constexpr char MAXREQUESTS[] = FW_PAGE("Request limit exceeded", "Request limit exceeded");
constexpr char IMGFILTER[] = FW_PAGE("Possible pornographic image",
                                     "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@");
// Uses the head slot for a refresh tag that reloads @URL@ after one second. The address goes into
// the attribute HTML-escaped like any other value, so a quote in it arrives as &quot;.
constexpr char DOWNLOADING[] = FW_PAGE_WITH_HEAD("Download in progress",
                                                 "<meta http-equiv=\"refresh\" content=\"1; URL=@URL@\">\n",
                                                 "Transferred @TRANSFERRED@ of @SIZE@ bytes");

// A proxy auto-config script, not HTML: its PAGES row has the proxy-autoconfig type, so its
// markers are filled without escaping. It sends every URL through @INTERFACE@:@PORT@ and lets the
// browser connect directly when that proxy cannot be reached.
constexpr char PROXY_PAC[] =
    "function FindProxyForURL(url, host)\n"
    "{\n"
    "    return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n"
    "}\n";

// The banner alone, with no head or body, for placing at the top of other pages; because its row
// is text/html, get() puts the style sheet in front of it.
constexpr char INTERFACEHEAD[] = FW_PAGE_BANNER;

// No at sign anywhere below: the style sheet goes in front of pages whose markers are replaced.
constexpr char INTERFACE_CSS[] =
    "<style type=\"text/css\">\n"
    "body { background-color: #ffffff; color: #1e2a1e; font-family: Verdana, Arial, Helvetica, sans-serif;"
    " font-size: 10pt; margin: 4px; }\n"
    "pre, tt { font-family: \"Courier New\", Courier, monospace; font-size: 9pt; }\n"
    "th { font-size: 10pt; font-weight: bold; text-align: left; }\n"
    "td { font-size: 10pt; vertical-align: top; }\n"
    "form { margin: 0px; }\n"
    "input, select, textarea { font-family: Verdana, Arial, Helvetica, sans-serif; font-size: 9pt; }\n"
    "h1 { font-size: 16pt; color: #22552a; }\n"
    "h2 { font-size: 13pt; color: #22552a; }\n"
    "h3 { font-size: 11pt; color: #22552a; }\n"
    "a:link, a:visited { color: #22552a; text-decoration: none; }\n"
    "a:hover { color: #4c993c; text-decoration: underline; }\n"
    ".nav { font-size: 9pt; color: #556655; }\n"
    ".warning { color: #b00000; font-weight: bold; }\n"
    ".tblcomment { font-size: 8pt; color: #556655; }\n"
    ".topline { border-top: 1px solid #4c993c; }\n"
    ".tab { background-color: #dcead8; border: 1px solid #4c993c; padding: 2px 8px; }\n"
    ".tabs { border-bottom: 1px solid #4c993c; }\n"
    ".header { background-color: #ffffff; border-bottom: 2px solid #22552a; }\n"
    ".topmenu { background-color: #22552a; color: #ffffff; font-size: 9pt; padding: 2px; }\n"
    ".topmenu a:link, .topmenu a:visited { color: #ffffff; }\n"
    ".menu { background-color: #eef5ec; font-size: 9pt; }\n"
    ".listeven { background-color: #f4f9f2; }\n"
    ".listodd { background-color: #e3eee0; }\n"
    ".entryfieldeven { background-color: #f4f9f2; }\n"
    ".entryfieldodd { background-color: #e3eee0; }\n"
    ".listhead { background-color: #22552a; color: #ffffff; font-weight: bold; }\n"
    ".listhead1 { background-color: #4c993c; color: #ffffff; font-weight: bold; }\n"
    ".list { border: 1px solid #22552a; border-collapse: collapse; }\n"
    ".entrydialog { border: 1px solid #22552a; background-color: #f4f9f2; }\n"
    ".entrydialoghead { background-color: #22552a; color: #ffffff; font-weight: bold; }\n"
    ".entrydialogfoot { background-color: #dcead8; text-align: right; }\n"
    ".entryeditdialog { border: 1px solid #4c993c; background-color: #ffffff; }\n"
    ".entryeditdialoghead { background-color: #4c993c; color: #ffffff; font-weight: bold; }\n"
    ".entryeditdialogfoot { background-color: #dcead8; text-align: right; }\n"
    ".sectiondesc { font-size: 9pt; color: #334433; padding: 4px; }\n"
    ".subsectionheader { font-weight: bold; background-color: #dcead8; }\n"
    ".dialoghead { background-color: #22552a; color: #ffffff; font-weight: bold; }\n"
    ".checklist { font-size: 9pt; }\n"
    ".bigdialog { border: 1px solid #22552a; background-color: #f4f9f2; width: 90%; }\n"
    ".smalldialog { border: 1px solid #22552a; background-color: #f4f9f2; width: 40%; }\n"
    ".dialog { border: 1px solid #22552a; background-color: #f4f9f2; }\n"
    ".centerdialog { border: 1px solid #22552a; background-color: #f4f9f2; padding: 12px; text-align: center; }\n"
    ".dialogfoot { background-color: #dcead8; text-align: right; }\n"
    ".tooltiptitle { background-color: #22552a; color: #ffffff; font-weight: bold; font-size: 9pt; }\n"
    ".tooltipcontent { background-color: #ffffe8; color: #1e2a1e; font-size: 9pt; }\n"
    ".ftphead { background-color: #dcead8; font-weight: bold; }\n"
    ".diffadded { background-color: #b8f0b0; }\n"
    ".diffremoved { background-color: #f4b8b8; }\n"
    ".diffline { background-color: #e0e0e0; font-weight: bold; }\n"
    "#ToolTip { position: absolute; visibility: hidden; z-index: 100; width: 300px;"
    " border: 1px solid #22552a; }\n"
    "</style>\n";

// Drives one floating box with the id ToolTip. EnterContent stores a title and text, Activate
// shows them, deActivate hides the box, and overhere keeps it 12 pixels below and to the right of
// the pointer while it is shown. tooltipText routes each value through a text node and reads
// innerHTML back, so titles and contents appear as text, never as markup. Every function returns
// quietly when the page has no ToolTip element.
constexpr char TOOLTIP[] =
    "<script type=\"text/javascript\">\n"
    "var tooltipShown = false;\n"
    "var tooltipTitle = '', tooltipContent = '';\n"
    "function tooltipBox() { return document.getElementById('ToolTip'); }\n"
    "function tooltipMove(e) {\n"
    "    var box = tooltipBox();\n"
    "    if (!tooltipShown || !box || !e) return;\n"
    "    var x = e.pageX !== undefined ? e.pageX : e.clientX + document.body.scrollLeft;\n"
    "    var y = e.pageY !== undefined ? e.pageY : e.clientY + document.body.scrollTop;\n"
    "    box.style.left = (x + 12) + 'px';\n"
    "    box.style.top = (y + 12) + 'px';\n"
    "}\n"
    "function tooltipText(text) {\n"
    "    var div = document.createElement('div');\n"
    "    div.appendChild(document.createTextNode(String(text)));\n"
    "    return div.innerHTML;\n"
    "}\n"
    "function ShowToolTip(title, content) {\n"
    "    var box = tooltipBox();\n"
    "    if (!box) return;\n"
    "    box.innerHTML = '<table width=\"100%\" cellspacing=\"0\" cellpadding=\"3\">'\n"
    "        + '<tr><td class=\"tooltiptitle\">' + tooltipText(title) + '</td></tr>'\n"
    "        + '<tr><td class=\"tooltipcontent\">' + tooltipText(content) + '</td></tr></table>';\n"
    "    box.style.visibility = 'visible';\n"
    "    tooltipShown = true;\n"
    "}\n"
    "function HideToolTip() {\n"
    "    var box = tooltipBox();\n"
    "    if (box) box.style.visibility = 'hidden';\n"
    "    tooltipShown = false;\n"
    "}\n"
    "function overhere(e) { tooltipMove(e || window.event); }\n"
    "function EnterContent(title, content) { tooltipTitle = title; tooltipContent = content; }\n"
    "function Activate() { ShowToolTip(tooltipTitle, tooltipContent); }\n"
    "function deActivate() { HideToolTip(); }\n"
    "</script>\n";

}  // namespace template_pages
