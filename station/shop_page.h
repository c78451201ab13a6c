#pragma once

#include <string>

// The shop's page: one HTML document, its script and its style, served as
// they are. The script draws every bench's slots as tiles from the event
// stream (/events): the snapshot first, then each change. Text from the
// benches is set as text, never as markup.
const std::string& ShopPageHtml();
const std::string& ShopPageScript();
const std::string& ShopPageStyle();
