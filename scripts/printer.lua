-- Runs last on the page before it goes to the browser. This default leaves it unchanged.
return text
