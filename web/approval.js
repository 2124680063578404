// The retired decision page: it only points to the main window's right pane. No decision channel lives
// here, so nothing on this page calls the native side. Global: TolvaRetiredApproval.
(function (root) {
  'use strict';
  root.TolvaRetiredApproval = Object.freeze({ retired: true, message: 'Decisions now appear in the main Tolva app\u2019s right pane.' });
})(window);
