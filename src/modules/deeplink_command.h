// The deeplink command: links, preset files and playlist files from the pages.
#pragma once
