// The browser side of the pages.
'use strict';
